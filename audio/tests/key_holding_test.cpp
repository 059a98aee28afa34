// The X11 keyboard layer holding the talk key back from the focused window, on an X server of the
// test's own: a window of the test's own has the focus and records the key events it receives, keys
// are pressed and released through XTEST, and the X server's record of device events (RECORD) shows
// when it has auto-repeated a held key. A marker key pressed after each case reaches the window only
// after every earlier key event has been judged, so the window's record is complete once it arrives.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

#include "audio/audio.h"
#include "audio/tests/x_display.h"

namespace {

using audio::HotkeyEvent;
using audio::testing::Xvfb;

constexpr std::uint32_t vk_control = 17;
constexpr std::uint32_t vk_f7 = 118;
constexpr std::uint32_t vk_f8 = 119;
constexpr auto patience = std::chrono::seconds(30);

std::string key_text(Display* display, unsigned keycode, bool press) {
    const char* name = XKeysymToString(XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0));
    return std::string(name ? name : "?") + (press ? " down" : " up");
}

// A mapped window of the test's own holding the input focus; a thread records every key event it
// receives, as "F8 down" or "F8 up".
class FocusedWindow {
public:
    explicit FocusedWindow(const std::string& display_name) : m_display(XOpenDisplay(display_name.c_str())) {
        if (!m_display) return;
        const Window root = DefaultRootWindow(m_display);
        m_window = XCreateSimpleWindow(m_display, root, 0, 0, 100, 100, 0, 0, 0);
        XSelectInput(m_display, m_window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(m_display, m_window);
        // The focus may go only to a viewable window.
        for (XEvent event; XNextEvent(m_display, &event), event.type != MapNotify;) {
        }
        XSetInputFocus(m_display, m_window, RevertToPointerRoot, CurrentTime);
        XSync(m_display, False);
        m_reader = std::thread([this] { read_events(); });
    }
    ~FocusedWindow() {
        if (m_reader.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t written = write(m_stop, &one, sizeof one);
            m_reader.join();
        }
        close(m_stop);
        if (m_display) XCloseDisplay(m_display);
    }
    bool ready() const { return m_reader.joinable(); }

    // How many events the window has received so far.
    std::size_t count() {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }
    // The events from `from` on, once `last` has arrived after `from`; empty after 30 s without it.
    std::vector<std::string> events_until(std::size_t from, const std::string& last) {
        std::unique_lock lock(m_mutex);
        std::vector<std::string> out;
        m_changed.wait_for(lock, patience, [&] {
            for (std::size_t i = from; i < m_events.size(); ++i)
                if (m_events[i] == last) {
                    out.assign(m_events.begin() + static_cast<std::ptrdiff_t>(from), m_events.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                    return true;
                }
            return false;
        });
        return out;
    }

private:
    void read_events() {
        pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_stop, POLLIN, 0}};
        for (;;) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type != KeyPress && event.type != KeyRelease) continue;
                std::lock_guard lock(m_mutex);
                m_events.push_back(key_text(m_display, event.xkey.keycode, event.type == KeyPress));
                m_changed.notify_all();
            }
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & POLLIN) return;
        }
    }

    Display* m_display;
    Window m_window = 0;
    int m_stop = eventfd(0, EFD_CLOEXEC);
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;  // guarded by m_mutex
    std::thread m_reader;
};

// The X server's own record of the key presses its keyboard generates, auto-repeats included, which
// no client sees while a grab holds them.
class PressRecord {
public:
    explicit PressRecord(const std::string& display_name)
        : m_control(XOpenDisplay(display_name.c_str())), m_data(XOpenDisplay(display_name.c_str())) {
        if (!m_control || !m_data) return;
        XRecordRange* range = XRecordAllocRange();
        range->device_events.first = KeyPress;
        range->device_events.last = KeyPress;
        XRecordClientSpec clients = XRecordAllClients;
        m_context = XRecordCreateContext(m_control, 0, &clients, 1, &range, 1);
        XFree(range);
        XSync(m_control, False);
        m_reader = std::thread([this] { XRecordEnableContext(m_data, m_context, on_data, reinterpret_cast<XPointer>(this)); });
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, patience, [&] { return m_started; });
    }
    ~PressRecord() {
        if (m_reader.joinable()) {
            XRecordDisableContext(m_control, m_context);
            XSync(m_control, False);
            m_reader.join();
            XRecordFreeContext(m_control, m_context);
        }
        if (m_data) XCloseDisplay(m_data);
        if (m_control) XCloseDisplay(m_control);
    }
    bool ready() {
        std::lock_guard lock(m_mutex);
        return m_started;
    }
    int presses(unsigned keycode) {
        std::lock_guard lock(m_mutex);
        return m_presses[keycode];
    }
    bool wait_for_presses(unsigned keycode, int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, patience, [&] { return m_presses[keycode] >= count; });
    }

private:
    static void on_data(XPointer self_pointer, XRecordInterceptData* data) {
        auto* self = reinterpret_cast<PressRecord*>(self_pointer);
        {
            std::lock_guard lock(self->m_mutex);
            if (data->category == XRecordStartOfData) self->m_started = true;
            // A recorded device event is the wire event: its type, then its key code.
            if (data->category == XRecordFromServer && data->data && (data->data[0] & 0x7f) == KeyPress)
                self->m_presses[data->data[1]] += 1;
        }
        self->m_changed.notify_all();
        XRecordFreeData(data);
    }

    Display* m_control;
    Display* m_data;
    XRecordContext m_context = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started = false;                // guarded by m_mutex
    std::map<unsigned, int> m_presses;     // guarded by m_mutex
    std::thread m_reader;
};

// Presses and releases keys through XTEST, each one on the server before the call returns.
class Typist {
public:
    explicit Typist(const std::string& display_name) : m_display(XOpenDisplay(display_name.c_str())) {
        if (m_display) set_repeat(false);
    }
    ~Typist() {
        if (m_display) XCloseDisplay(m_display);
    }
    bool ready() const {
        int event_base, error_base, major, minor;
        return m_display && XTestQueryExtension(m_display, &event_base, &error_base, &major, &minor);
    }
    unsigned keycode(KeySym key) const { return XKeysymToKeycode(m_display, key); }
    void down(KeySym key) { send(key, True); }
    void up(KeySym key) { send(key, False); }
    void tap(KeySym key) {
        down(key);
        up(key);
    }
    // Auto-repeat stays off unless a case holds a key for its repeats: a key held a moment longer
    // on a busy machine must not repeat into another case's record.
    void set_repeat(bool on) {
        XKeyboardControl control{};
        control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
        XChangeKeyboardControl(m_display, KBAutoRepeatMode, &control);
        if (on) XkbSetAutoRepeatRate(m_display, XkbUseCoreKbd, 50, 20);
        XSync(m_display, False);
    }

private:
    void send(KeySym key, Bool press) {
        XTestFakeKeyEvent(m_display, keycode(key), press, CurrentTime);
        XSync(m_display, False);
    }

    Display* m_display;
};

// The talk state's events as the runtime polls them: the `count` expected, waited for, and whatever
// else had come by then.
std::vector<HotkeyEvent> runtime_events(audio::GlobalHotkey& hotkey, std::size_t count) {
    std::vector<HotkeyEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        while (auto event = hotkey.poll_hotkey_event()) out.push_back(*event);
        if (out.size() >= count || std::chrono::steady_clock::now() > deadline) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Public: the cases of the table act on the fixture.
class KeyHolding : public ::testing::Test {
public:
    void SetUp() override {
        if (server.display().empty()) GTEST_SKIP() << "no X server could be started";
        window = std::make_unique<FocusedWindow>(server.display());
        typist = std::make_unique<Typist>(server.display());
        record = std::make_unique<PressRecord>(server.display());
        ASSERT_TRUE(window->ready() && typist->ready() && record->ready()) << "the test's X clients did not start";
    }

    void start(std::uint32_t key1, std::uint32_t key2, bool enabled) {
        auto armed = std::make_shared<std::atomic<std::uint8_t>>(enabled ? 1 : 0);
        auto started = audio::start_global_hotkey(nullptr, armed, nullptr, key1, key2, audio::make_x11_keyboard_layer(server.display()));
        ASSERT_TRUE(started) << started.error().render();
        hotkey = std::move(*started);
    }

    // The key held until the X server has repeated it twice, then let go.
    void hold_with_repeats(KeySym key) {
        const unsigned code = typist->keycode(key);
        const int before = record->presses(code);
        typist->set_repeat(true);
        typist->down(key);
        const bool repeated = record->wait_for_presses(code, before + 3);
        typist->up(key);
        typist->set_repeat(false);
        ASSERT_TRUE(repeated) << "the X server never repeated the held key";
    }

    Xvfb server;
    std::unique_ptr<FocusedWindow> window;
    std::unique_ptr<Typist> typist;
    std::unique_ptr<PressRecord> record;
    std::unique_ptr<audio::GlobalHotkey> hotkey;
};

TEST_F(KeyHolding, TheWindowReceivesExactlyTheKeyEventsTheHookPassesOn) {
    struct Case {
        const char* name;
        std::uint32_t key1;
        std::uint32_t key2;
        bool enabled;
        std::function<void(KeyHolding&)> act;
        std::vector<std::string> window_gets;  // before the marker
        std::vector<HotkeyEvent> runtime_gets;
    };
    using E = HotkeyEvent;
    const Case cases[] = {
        {"armed, one key: its press, repeats and release stay with the hook", vk_f8, 0, true,
         [](KeyHolding& t) { t.hold_with_repeats(XK_F8); }, {}, {E::Pressed, E::Released}},
        {"disarmed: press and release go on, and the runtime hears nothing", vk_f8, 0, false,
         [](KeyHolding& t) { t.typist->tap(XK_F8); }, {"F8 down", "F8 up"}, {}},
        {"a combination with key 1 alone: key 1 goes on", vk_control, vk_f8, true,
         [](KeyHolding& t) { t.typist->tap(XK_Control_L); }, {"Control_L down", "Control_L up"}, {}},
        {"key 1 then key 2: key 2 is held back, and it is one hold", vk_control, vk_f8, true,
         [](KeyHolding& t) {
             t.typist->down(XK_Control_L);
             t.typist->down(XK_F8);
             t.typist->up(XK_F8);
             t.typist->up(XK_Control_L);
         },
         {"Control_L down", "Control_L up"}, {E::Pressed, E::Released}},
        {"after a rebind the old key goes on and the new one is held back", vk_f8, 0, true,
         [](KeyHolding& t) {
             t.hotkey->set_hotkey_keys(vk_f7, 0);
             t.typist->tap(XK_F8);
             t.typist->tap(XK_F7);
         },
         {"F8 down", "F8 up"}, {E::Pressed, E::Released}},
        {"after stop every key goes on", vk_f8, 0, true,
         [](KeyHolding& t) {
             t.hotkey.reset();
             t.typist->tap(XK_F8);
         },
         {"F8 down", "F8 up"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.key1, c.key2, c.enabled);
        const std::size_t from = window->count();
        c.act(*this);
        typist->tap(XK_z);
        std::vector<std::string> got = window->events_until(from, "z up");
        ASSERT_GE(got.size(), 2u) << "the marker never reached the window";
        got.resize(got.size() - 2);
        EXPECT_EQ(got, c.window_gets);
        // A press the hook judges wrongly is sent before the window gets the marker; a wrong release
        // would need such a press first.
        if (hotkey) {
            EXPECT_EQ(runtime_events(*hotkey, c.runtime_gets.size()), c.runtime_gets);
        }
        hotkey.reset();
    }
}

// X refuses a second grab of a key (BadAccess). That error must not end the program (Xlib's default
// handler would); the key then goes to the program that grabbed it first, and the hook still sees it.
TEST_F(KeyHolding, AKeyAnotherProgramGrabbedFirstIsWatchedAndTheProgramGoesOn) {
    Display* other = XOpenDisplay(server.display().c_str());
    ASSERT_NE(other, nullptr);
    XGrabKey(other, static_cast<int>(typist->keycode(XK_F8)), AnyModifier, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);
    start(vk_f8, 0, true);
    const std::size_t from = window->count();
    typist->tap(XK_F8);
    typist->tap(XK_z);
    EXPECT_EQ(window->events_until(from, "z up"), (std::vector<std::string>{"z down", "z up"}));
    EXPECT_EQ(runtime_events(*hotkey, 2), (std::vector<HotkeyEvent>{HotkeyEvent::Pressed, HotkeyEvent::Released}));
    hotkey.reset();
    XCloseDisplay(other);
}

// The X server drops a client's grabs with its connection, so a program killed while it holds the
// talk key leaves the keyboard free.
TEST_F(KeyHolding, AProgramKilledWhileHoldingTheKeyLeavesNoGrabBehind) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const pid_t helper = audio::testing::spawn({BRINDLEMOOR_KEY_HOLD_HELPER, server.display(), std::to_string(vk_f8)}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    ASSERT_GT(helper, 0);
    FILE* said = fdopen(out[0], "r");
    const auto next_line = [&] {
        char line[64] = {};
        return std::string(fgets(line, sizeof line, said) ? line : "");
    };
    EXPECT_EQ(next_line(), "ready\n");
    const std::size_t from = window->count();
    typist->down(XK_F8);
    EXPECT_EQ(next_line(), "pressed\n");
    kill(helper, SIGKILL);
    int status = 0;
    waitpid(helper, &status, 0);
    fclose(said);
    typist->up(XK_F8);
    typist->tap(XK_F8);
    typist->tap(XK_z);
    // The held press stayed with the killed program; everything after it reaches the window.
    EXPECT_EQ(window->events_until(from, "z up"), (std::vector<std::string>{"F8 up", "F8 down", "F8 up", "z down", "z up"}));
}

}  // namespace
