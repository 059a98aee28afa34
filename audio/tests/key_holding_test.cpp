// The X11 keyboard layer holding the talk key back from the focused window, on an X server of the
// test's own: a window of the test's own has the focus and records the key events it receives and the
// focus changes a grab gives it, keys are pressed and released through XTEST, and the X server's
// record (RECORD) shows when it has auto-repeated a held key and which keys the layer grabs. A marker
// key pressed after each case reaches the window only after every earlier key event has been judged,
// so the window's record is complete once it arrives.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include <X11/Xproto.h>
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
    XKeyEvent key{};
    key.type = KeyPress;
    key.display = display;
    key.keycode = keycode;
    const char* name = XKeysymToString(XLookupKeysym(&key, 0));
    return std::string(name ? name : "?") + (press ? " down" : " up");
}

// A mapped window of the test's own holding the input focus; a thread records every key event it
// receives, as "F8 down" or "F8 up", and each focus change that a keyboard grab makes, as
// "focus out (grab)" and "focus in (ungrab)": a toolkit takes those for the window losing the focus.
class FocusedWindow {
public:
    explicit FocusedWindow(const std::string& display_name) : m_display(XOpenDisplay(display_name.c_str())) {
        if (!m_display) return;
        const Window root = DefaultRootWindow(m_display);
        m_window = XCreateSimpleWindow(m_display, root, 0, 0, 100, 100, 0, 0, 0);
        XSelectInput(m_display, m_window, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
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
                std::string text;
                if (event.type == KeyPress || event.type == KeyRelease)
                    text = key_text(m_display, event.xkey.keycode, event.type == KeyPress);
                else if (event.type == FocusOut && event.xfocus.mode == NotifyGrab)
                    text = "focus out (grab)";
                else if (event.type == FocusIn && event.xfocus.mode == NotifyUngrab)
                    text = "focus in (ungrab)";
                else if (event.type == MappingNotify)
                    XRefreshKeyboardMapping(&event.xmapping);
                if (text.empty()) continue;
                std::lock_guard lock(m_mutex);
                m_events.push_back(std::move(text));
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
// no client sees while a grab holds them, and of every client's key grabs and ungrabs.
class ServerRecord {
public:
    explicit ServerRecord(const std::string& display_name)
        : m_control(XOpenDisplay(display_name.c_str())),
          m_data(XOpenDisplay(display_name.c_str())),
          m_marker(XOpenDisplay(display_name.c_str())) {
        if (!m_control || !m_data || !m_marker) return;
        XRecordRange* ranges[3] = {XRecordAllocRange(), XRecordAllocRange(), XRecordAllocRange()};
        ranges[0]->device_events.first = KeyPress;
        ranges[0]->device_events.last = KeyPress;
        ranges[1]->core_requests.first = X_GrabKey;
        ranges[1]->core_requests.last = X_UngrabKey;
        ranges[2]->core_requests.first = X_NoOperation;
        ranges[2]->core_requests.last = X_NoOperation;
        XRecordClientSpec clients = XRecordAllClients;
        m_context = XRecordCreateContext(m_control, 0, &clients, 1, ranges, 3);
        for (XRecordRange* range : ranges) XFree(range);
        XSync(m_control, False);
        m_reader = std::thread([this] { XRecordEnableContext(m_data, m_context, on_data, reinterpret_cast<XPointer>(this)); });
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, patience, [&] { return m_started; });
    }
    ~ServerRecord() {
        if (m_reader.joinable()) {
            XRecordDisableContext(m_control, m_context);
            XSync(m_control, False);
            m_reader.join();
            XRecordFreeContext(m_control, m_context);
        }
        if (m_marker) XCloseDisplay(m_marker);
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
    // The key grabs and ungrabs the X server has been asked for from the `from`th on, as "grab 74" and
    // "ungrab 74", and how many there have been in all.
    std::vector<std::string> grabs(std::size_t from = 0) {
        std::lock_guard lock(m_mutex);
        return {m_grabs.begin() + static_cast<std::ptrdiff_t>(std::min(from, m_grabs.size())), m_grabs.end()};
    }
    std::size_t grab_count() {
        std::lock_guard lock(m_mutex);
        return m_grabs.size();
    }
    bool wait_for_grab(const std::string& grab, std::size_t from) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, patience, [&] {
            return std::find(m_grabs.begin() + static_cast<std::ptrdiff_t>(std::min(from, m_grabs.size())), m_grabs.end(), grab) != m_grabs.end();
        });
    }
    // Once this returns, the record holds every request the X server had taken before it.
    bool settle() {
        XNoOp(m_marker);
        XSync(m_marker, False);
        std::unique_lock lock(m_mutex);
        const int target = ++m_markers_sent;
        return m_changed.wait_for(lock, patience, [&] { return m_markers_seen >= target; });
    }

private:
    static void on_data(XPointer self_pointer, XRecordInterceptData* data) {
        auto* self = reinterpret_cast<ServerRecord*>(self_pointer);
        {
            std::lock_guard lock(self->m_mutex);
            if (data->category == XRecordStartOfData) self->m_started = true;
            const unsigned char* bytes = data->data;
            // A recorded device event is the wire event: its type, then its key code.
            if (data->category == XRecordFromServer && bytes && (bytes[0] & 0x7f) == KeyPress)
                self->m_presses[bytes[1]] += 1;
            // A recorded request is the wire request; GrabKey has its key code at byte 10, UngrabKey
            // at byte 1.
            if (data->category == XRecordFromClient && bytes) {
                if (bytes[0] == X_GrabKey) self->m_grabs.push_back("grab " + std::to_string(bytes[10]));
                if (bytes[0] == X_UngrabKey) self->m_grabs.push_back("ungrab " + std::to_string(bytes[1]));
                if (bytes[0] == X_NoOperation) self->m_markers_seen += 1;
            }
        }
        self->m_changed.notify_all();
        XRecordFreeData(data);
    }

    Display* m_control;
    Display* m_data;
    Display* m_marker;
    XRecordContext m_context = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started = false;                // guarded by m_mutex
    std::map<unsigned, int> m_presses;     // guarded by m_mutex
    std::vector<std::string> m_grabs;      // guarded by m_mutex
    int m_markers_sent = 0;                // guarded by m_mutex
    int m_markers_seen = 0;                // guarded by m_mutex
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
    // By key code, for a code whose key symbol has moved since this connection read the keymap.
    void down_code(unsigned code) { send_code(code, True); }
    void up_code(unsigned code) { send_code(code, False); }
    // Whether the lock key's modifier (Num_Lock's, Caps_Lock's) is locked now.
    bool locked(KeySym lock_key) {
        XkbStateRec state{};
        XkbGetState(m_display, XkbUseCoreKbd, &state);
        return (state.locked_mods & XkbKeysymToModifiers(m_display, lock_key)) != 0;
    }
    // Moves the key symbol to another key code; the old code gets `old_code_gets`.
    void move_key(KeySym key, unsigned to_code, KeySym old_code_gets) {
        const unsigned from_code = keycode(key);
        KeySym moved = key;
        XChangeKeyboardMapping(m_display, static_cast<int>(to_code), 1, &moved, 1);
        XChangeKeyboardMapping(m_display, static_cast<int>(from_code), 1, &old_code_gets, 1);
        XSync(m_display, False);
    }
    // A key code that has no key symbol, for a key to move to.
    unsigned free_code() const {
        int min_code = 0;
        int max_code = 0;
        XDisplayKeycodes(m_display, &min_code, &max_code);
        for (int code = max_code; code >= min_code; --code) {
            int per_code = 0;
            KeySym* syms = XGetKeyboardMapping(m_display, static_cast<KeyCode>(code), 1, &per_code);
            bool empty = true;
            for (int i = 0; i < per_code; ++i) empty = empty && syms[i] == NoSymbol;
            XFree(syms);
            if (empty) return static_cast<unsigned>(code);
        }
        return 0;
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
    void send(KeySym key, Bool press) { send_code(keycode(key), press); }
    void send_code(unsigned code, Bool press) {
        XTestFakeKeyEvent(m_display, code, press, CurrentTime);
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
        record = std::make_unique<ServerRecord>(server.display());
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

    // How many grab requests the X server has had so far, those of the hook's start included.
    std::size_t grabs_so_far() {
        EXPECT_TRUE(record->settle());
        return record->grab_count();
    }
    // A lock key switched on around a hold with repeats. It is switched off again once the keyboard is
    // no longer frozen for the hold's release, before the case's marker.
    void hold_with_lock_on(KeySym lock_key, KeySym key) {
        typist->tap(lock_key);
        ASSERT_TRUE(typist->locked(lock_key)) << "the lock did not lock";
        hold_with_repeats(key);
        typist->tap(lock_key);
    }

    Xvfb server;
    std::unique_ptr<FocusedWindow> window;
    std::unique_ptr<Typist> typist;
    std::unique_ptr<ServerRecord> record;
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
    const std::vector<std::string> held_back = {"focus out (grab)", "focus in (ungrab)"};
    const Case cases[] = {
        {"armed, one key: its press, repeats and release stay with the hook", vk_f8, 0, true,
         [](KeyHolding& t) { t.hold_with_repeats(XK_F8); }, held_back, {E::Pressed, E::Released}},
        {"armed with NumLock on: the same", vk_f8, 0, true,
         [](KeyHolding& t) { t.hold_with_lock_on(XK_Num_Lock, XK_F8); },
         {"Num_Lock down", "Num_Lock up", held_back[0], held_back[1], "Num_Lock down", "Num_Lock up"}, {E::Pressed, E::Released}},
        {"armed with CapsLock on: the same", vk_f8, 0, true,
         [](KeyHolding& t) { t.hold_with_lock_on(XK_Caps_Lock, XK_F8); },
         {"Caps_Lock down", "Caps_Lock up", held_back[0], held_back[1], "Caps_Lock down", "Caps_Lock up"}, {E::Pressed, E::Released}},
        {"disarmed: press and release go on with no grab's focus change, and the runtime hears nothing", vk_f8, 0, false,
         [](KeyHolding& t) { t.typist->tap(XK_F8); }, {"F8 down", "F8 up"}, {}},
        {"disarmed during a hold: the release stays held back, and the grab goes once the key is up", vk_f8, 0, true,
         [](KeyHolding& t) {
             t.typist->down(XK_F8);
             EXPECT_EQ(runtime_events(*t.hotkey, 1), std::vector<E>{E::Pressed});
             const std::size_t grabs = t.grabs_so_far();
             t.hotkey->set_hotkey_enabled(audio::Switch::Off);
             t.typist->up(XK_F8);
             ASSERT_TRUE(t.record->wait_for_grab("ungrab " + std::to_string(t.typist->keycode(XK_F8)), grabs));
             t.typist->tap(XK_F8);
         },
         {held_back[0], held_back[1], "F8 down", "F8 up"}, {E::Released}},
        {"a combination with key 1 alone: key 1 goes on", vk_control, vk_f8, true,
         [](KeyHolding& t) { t.typist->tap(XK_Control_L); }, {held_back[0], held_back[1], "Control_L down", "Control_L up"}, {}},
        {"key 1 then key 2: key 2 is held back, and it is one hold", vk_control, vk_f8, true,
         [](KeyHolding& t) {
             t.typist->down(XK_Control_L);
             t.typist->down(XK_F8);
             t.typist->up(XK_F8);
             t.typist->up(XK_Control_L);
         },
         {held_back[0], held_back[1], "Control_L down", held_back[0], held_back[1], "Control_L up"}, {E::Pressed, E::Released}},
        {"after a rebind the old key goes on and the new one is held back", vk_f8, 0, true,
         [](KeyHolding& t) {
             t.hotkey->set_hotkey_keys(vk_f7, 0);
             t.typist->tap(XK_F8);
             t.typist->tap(XK_F7);
         },
         {"F8 down", "F8 up", held_back[0], held_back[1]}, {E::Pressed, E::Released}},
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

// A key held before the key is armed goes to the window in front whole: its repeats too, which a
// grab made during the hold would catch and replay, each with a focus change.
TEST_F(KeyHolding, AKeyDownWhenArmedGoesOnWholeAndIsGrabbedOnceUp) {
    start(vk_f8, 0, false);
    const unsigned code = typist->keycode(XK_F8);
    const std::size_t grabs = grabs_so_far();
    const std::size_t from = window->count();
    const int presses = record->presses(code);
    typist->set_repeat(true);
    typist->down(XK_F8);
    hotkey->set_hotkey_enabled(audio::Switch::On);
    const bool repeated = record->wait_for_presses(code, presses + 3);
    typist->up(XK_F8);
    typist->set_repeat(false);
    ASSERT_TRUE(repeated) << "the X server never repeated the held key";
    typist->tap(XK_z);
    std::vector<std::string> got = window->events_until(from, "z up");
    ASSERT_GE(got.size(), 4u) << "the marker never reached the window";
    got.resize(got.size() - 2);
    EXPECT_EQ(got.front(), "F8 down");
    EXPECT_EQ(got.back(), "F8 up");
    EXPECT_GE(std::count(got.begin(), got.end(), "F8 down"), 3) << "the press and at least two repeats";
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& e) { return e.starts_with("focus"); }), 0);
    // What the talk state made of the hold is the key poller's to say; the next press is held back.
    EXPECT_TRUE(record->wait_for_grab("grab " + std::to_string(code), grabs)) << "the key was never grabbed";
}

// The runtime sets the flag on every tick; the X server hears of it only when it changes.
TEST_F(KeyHolding, TheTalkKeyIsGrabbedAndLetGoOnlyWhenTheFlagChanges) {
    start(vk_f8, 0, false);
    const std::string code = std::to_string(typist->keycode(XK_F8));
    const std::size_t from = grabs_so_far();
    for (int tick = 0; tick < 3; ++tick) hotkey->set_hotkey_enabled(audio::Switch::On);
    for (int tick = 0; tick < 3; ++tick) hotkey->set_hotkey_enabled(audio::Switch::Off);
    hotkey->set_hotkey_enabled(audio::Switch::On);
    ASSERT_TRUE(record->settle());
    EXPECT_EQ(record->grabs(from), (std::vector<std::string>{"grab " + code, "ungrab " + code, "grab " + code}));
}

// Another layout, or a keyboard with another map, can put the talk key on another key code.
TEST_F(KeyHolding, AfterAKeymapChangeTheKeyIsHeldBackOnItsNewCode) {
    start(vk_f8, 0, true);
    const unsigned old_code = typist->keycode(XK_F8);
    const unsigned new_code = typist->free_code();
    ASSERT_NE(new_code, 0u);
    const std::size_t grabs = grabs_so_far();
    typist->move_key(XK_F8, new_code, XK_F20);
    ASSERT_TRUE(record->wait_for_grab("grab " + std::to_string(new_code), grabs)) << "the talk key's new code was never grabbed";
    ASSERT_TRUE(record->settle());
    EXPECT_EQ(record->grabs(grabs), (std::vector<std::string>{"ungrab " + std::to_string(old_code), "grab " + std::to_string(new_code)}));
    const std::size_t from = window->count();
    typist->down_code(new_code);
    typist->up_code(new_code);
    typist->down_code(old_code);
    typist->up_code(old_code);
    typist->tap(XK_z);
    EXPECT_EQ(window->events_until(from, "z up"),
              (std::vector<std::string>{"focus out (grab)", "focus in (ungrab)", "F20 down", "F20 up", "z down", "z up"}));
    EXPECT_EQ(runtime_events(*hotkey, 2), (std::vector<HotkeyEvent>{HotkeyEvent::Pressed, HotkeyEvent::Released}));
}

// A hook that holds back every key it is asked about.
class SwallowingHook final : public audio::KeyHook {
public:
    audio::KeyVerdict on_key(std::uint32_t, audio::KeyAction) noexcept override { return audio::KeyVerdict::Swallow; }
};

// The hook's start may give up on a layer at any point (its 2 s wait), so the layer may be told to
// quit before, during or after its install.
TEST_F(KeyHolding, NoGrabOutlivesTheLayerWhateverTheOrderOfInstallQuitAndRun) {
    struct Case {
        const char* name;
        std::function<void(audio::KeyboardLayer&, SwallowingHook&)> stop;
    };
    const Case cases[] = {
        {"install, quit, run",
         [](audio::KeyboardLayer& layer, SwallowingHook& hook) {
             ASSERT_TRUE(layer.install());
             layer.quit();
             layer.run(hook);
         }},
        {"quit, install, run",
         [](audio::KeyboardLayer& layer, SwallowingHook& hook) {
             layer.quit();
             EXPECT_FALSE(layer.install());
             layer.run(hook);
         }},
        {"install, run, quit",
         [](audio::KeyboardLayer& layer, SwallowingHook& hook) {
             ASSERT_TRUE(layer.install());
             std::thread hook_thread([&] { layer.run(hook); });
             layer.quit();
             hook_thread.join();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto layer = audio::make_x11_keyboard_layer(server.display());
        layer->set_keys(vk_f8, 0);
        layer->set_armed(audio::Switch::On);
        SwallowingHook hook;
        c.stop(*layer, hook);
        // The layer is still there; only its grabs must be gone.
        const std::size_t from = window->count();
        typist->tap(XK_F8);
        typist->tap(XK_z);
        EXPECT_EQ(window->events_until(from, "z up"), (std::vector<std::string>{"F8 down", "F8 up", "z down", "z up"}));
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
    // The focus changes are the other program's grab at work.
    EXPECT_EQ(window->events_until(from, "z up"), (std::vector<std::string>{"focus out (grab)", "focus in (ungrab)", "z down", "z up"}));
    EXPECT_EQ(runtime_events(*hotkey, 2), (std::vector<HotkeyEvent>{HotkeyEvent::Pressed, HotkeyEvent::Released}));
    hotkey.reset();
    XCloseDisplay(other);
}

// The talk key held by another process of the test's own (the key-holding helper), which says what
// its hook hears, line by line.
class HelperProcess {
public:
    HelperProcess(const std::string& display, std::uint32_t key, bool armed) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        m_pid = audio::testing::spawn({BRINDLEMOOR_KEY_HOLD_HELPER, display, std::to_string(key), armed ? "armed" : "disarmed"}, &actions);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        m_said = fdopen(out[0], "r");
    }
    ~HelperProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        if (m_said) fclose(m_said);
    }
    pid_t pid() const { return m_pid; }
    std::string next_line() {
        char line[64] = {};
        return std::string(m_said && fgets(line, sizeof line, m_said) ? line : "");
    }

private:
    pid_t m_pid = -1;
    FILE* m_said = nullptr;
};

// The X server drops a client's grabs with its connection, so a program killed while it holds the
// talk key leaves the keyboard free.
TEST_F(KeyHolding, AProgramKilledWhileHoldingTheKeyLeavesNoGrabBehind) {
    HelperProcess helper(server.display(), vk_f8, true);
    ASSERT_GT(helper.pid(), 0);
    EXPECT_EQ(helper.next_line(), "ready\n");
    const std::size_t from = window->count();
    typist->down(XK_F8);
    EXPECT_EQ(helper.next_line(), "pressed\n");
    kill(helper.pid(), SIGKILL);
    int status = 0;
    waitpid(helper.pid(), &status, 0);
    typist->up(XK_F8);
    typist->tap(XK_F8);
    typist->tap(XK_z);
    // The held press stayed with the killed program; everything after it reaches the window.
    EXPECT_EQ(window->events_until(from, "z up"),
              (std::vector<std::string>{"focus out (grab)", "focus in (ungrab)", "F8 up", "F8 down", "F8 up", "z down", "z up"}));
}

// A program stopped while its talk key is disarmed (Ctrl+Z, a debugger, a core being written) holds
// no grab, so no key waits for it.
TEST_F(KeyHolding, AStoppedProgramWhoseKeyIsDisarmedHoldsUpNoKey) {
    HelperProcess helper(server.display(), vk_f8, false);
    ASSERT_GT(helper.pid(), 0);
    ASSERT_EQ(helper.next_line(), "ready\n");
    ASSERT_EQ(kill(helper.pid(), SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(helper.pid(), &status, WUNTRACED), helper.pid());
    ASSERT_TRUE(WIFSTOPPED(status));
    const std::size_t from = window->count();
    typist->tap(XK_F8);
    typist->tap(XK_a);
    typist->tap(XK_z);
    EXPECT_EQ(window->events_until(from, "z up"), (std::vector<std::string>{"F8 down", "F8 up", "a down", "a up", "z down", "z up"}));
}

}  // namespace
