#include "audio/audio.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
// For XESetError, the one way to catch errors of a single connection; it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace audio {

namespace {

// The virtual-key code the front end uses for a key symbol; 0 for keys it cannot name.
std::uint32_t virtual_key_of(KeySym sym) {
    if (sym >= XK_a && sym <= XK_z) return static_cast<std::uint32_t>('A' + (sym - XK_a));
    if (sym >= XK_A && sym <= XK_Z) return static_cast<std::uint32_t>('A' + (sym - XK_A));
    if (sym >= XK_0 && sym <= XK_9) return static_cast<std::uint32_t>('0' + (sym - XK_0));
    if (sym >= XK_F1 && sym <= XK_F24) return static_cast<std::uint32_t>(112 + (sym - XK_F1));
    if (sym >= XK_KP_0 && sym <= XK_KP_9) return static_cast<std::uint32_t>(96 + (sym - XK_KP_0));
    switch (sym) {
        case XK_BackSpace: return 8;
        case XK_Tab: return 9;
        case XK_Return: case XK_KP_Enter: return 13;
        case XK_Pause: return 19;
        case XK_Caps_Lock: return 20;
        case XK_Escape: return 27;
        case XK_space: return 32;
        case XK_Prior: return 33;
        case XK_Next: return 34;
        case XK_End: return 35;
        case XK_Home: return 36;
        case XK_Left: return 37;
        case XK_Up: return 38;
        case XK_Right: return 39;
        case XK_Down: return 40;
        case XK_Print: return 44;
        case XK_Insert: return 45;
        case XK_Delete: return 46;
        case XK_Super_L: return 91;
        case XK_Super_R: return 92;
        case XK_Menu: return 93;
        case XK_KP_Multiply: return 106;
        case XK_KP_Add: return 107;
        case XK_KP_Separator: return 108;
        case XK_KP_Subtract: return 109;
        case XK_KP_Decimal: return 110;
        case XK_KP_Divide: return 111;
        case XK_Num_Lock: return 144;
        case XK_Scroll_Lock: return 145;
        case XK_Shift_L: return 160;
        case XK_Shift_R: return 161;
        case XK_Control_L: return 162;
        case XK_Control_R: return 163;
        case XK_Alt_L: case XK_Meta_L: return 164;
        case XK_Alt_R: case XK_Meta_R: case XK_ISO_Level3_Shift: return 165;
        case XK_semicolon: return 186;
        case XK_equal: return 187;
        case XK_comma: return 188;
        case XK_minus: return 189;
        case XK_period: return 190;
        case XK_slash: return 191;
        case XK_grave: return 192;
        case XK_bracketleft: return 219;
        case XK_backslash: return 220;
        case XK_bracketright: return 221;
        case XK_apostrophe: return 222;
        default: return 0;
    }
}

// A connection that exists only when X11 answered; closed on destruction.
struct DisplayConnection {
    Display* display = nullptr;
    ~DisplayConnection() { reset(); }
    void reset() {
        if (display) XCloseDisplay(display);
        display = nullptr;
    }
};

// The X errors of the hook's connection, caught by that connection's own error procedure so that
// neither Xlib's default handler (which ends the process) nor the window toolkit's ever sees them.
// Errors are read on the thread that reads the connection, and only the hook thread reads it.
struct CaughtError {
    unsigned serial = 0;  // the low 16 bits of the failed request's number, as the wire has it
    int code = Success;
};
thread_local std::array<CaughtError, 64> t_errors{};
thread_local std::size_t t_error_count = 0;

int keep_error(Display*, xError* error, XExtCodes*, int* result) {
    if (t_error_count < t_errors.size()) t_errors[t_error_count++] = {error->sequenceNumber, error->errorCode};
    *result = 0;
    return True;
}

// The error X gave the request numbered `serial`, or Success.
int error_of(unsigned long serial) {
    for (std::size_t i = 0; i < t_error_count; ++i)
        if (t_errors[i].serial == (serial & 0xffff)) return t_errors[i].code;
    return Success;
}

void signal_fd(int fd) noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
}

void drain_fd(int fd) noexcept {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = read(fd, &count, sizeof count);
}

constexpr std::uint64_t pack_keys(std::uint32_t key1, std::uint32_t key2) {
    return (std::uint64_t{key1} << 32) | key2;
}

// One key event as a source delivered it to the hook, so that the same physical event coming from
// the other source is not counted twice. A grabbed key's press arrives as a raw event and then as the
// grabbed event; under our active grab the raw event may come after the grabbed one, or never; an
// auto-repeat has no raw event at all.
struct SeenEvent {
    unsigned keycode = 0;
    bool press = false;
    bool raw = false;
    Time time = 0;
    KeyVerdict verdict = KeyVerdict::PassOn;
};

class X11KeyboardLayer final : public KeyboardLayer {
public:
    explicit X11KeyboardLayer(std::string display_name)
        : m_display_name(std::move(display_name)),
          m_wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          m_ack_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~X11KeyboardLayer() override {
        if (m_wake_fd >= 0) close(m_wake_fd);
        if (m_ack_fd >= 0) close(m_ack_fd);
    }

    Result<void> install() override {
        if (m_wake_fd < 0 || m_ack_fd < 0) return base::fail("could not create the wake-up signal");
        if (m_quit.load()) return base::fail("the keyboard was told to quit");
        m_events.display = open_display();
        Display* display = m_events.display;
        if (!display) return base::fail("cannot open the X display").with_code(keyboard_without_display);
        // A failed install leaves no connection behind, and so no grab.
        const auto abandon = [&](base::Error error) {
            m_events.reset();
            return error;
        };
        int event_base = 0;
        int error_base = 0;
        if (!XQueryExtension(display, "XInputExtension", &m_xi_opcode, &event_base, &error_base))
            return abandon(base::fail("the X server has no XInput extension"));
        // 2.1 and later deliver raw events while another client holds a grab; 2.0 would hide them.
        int major = 2;
        int minor = 2;
        if (XIQueryVersion(display, &major, &minor) != Success)
            return abandon(base::fail("the X server's XInput is older than 2.0"));
        XExtCodes* codes = XAddExtension(display);
        if (!codes) return abandon(base::fail("could not watch the X connection's errors"));
        XESetError(display, codes->extension, keep_error);

        unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask_bits, XI_RawKeyPress);
        XISetMask(mask_bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof mask_bits), mask_bits};
        XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
        // Without it a held key reaches a grabbing client as release and press pairs, which would end
        // and start the talk state on every repeat.
        Bool detectable = False;
        if (!XkbSetDetectableAutoRepeat(display, True, &detectable) || !detectable)
            std::fprintf(stderr, "global-hotkey: the X server cannot tell key repeats apart; a held talk key may stutter\n");
        // A keymap change (another layout, another keyboard) can move the talk keys to other codes.
        // The core MappingNotify comes without asking; XKB's own notices cover the changes it skips.
        int xkb_opcode = 0;
        int xkb_error = 0;
        int xkb_major = XkbMajorVersion;
        int xkb_minor = XkbMinorVersion;
        if (XkbQueryExtension(display, &xkb_opcode, &m_xkb_event_base, &xkb_error, &xkb_major, &xkb_minor)) {
            const unsigned long notices = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
            XkbSelectEvents(display, XkbUseCoreKbd, notices, notices);
        } else {
            m_xkb_event_base = -1;
        }

        read_key_table(display);
        apply_grabs(display);
        if (m_quit.load()) return abandon(base::fail("the keyboard was told to quit"));
        m_running.store(true);
        return base::ok();
    }

    // Whatever came first, install() or quit(), the connection and every grab are gone when this
    // returns.
    void run(KeyHook& hook) override {
        if (Display* display = m_events.display) {
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
            while (!m_quit.load()) {
                while (XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                    handle(display, event, hook);
                }
                // Each round trip may queue events that poll() will not report, so the queue is
                // read again after it.
                if (m_keymap_changed) {
                    read_key_table(display);
                    continue;
                }
                if (m_regrab || m_grabbed_generation != m_wanted_generation.load()) {
                    apply_grabs(display);
                    continue;
                }
                if (poll(fds, 2, -1) < 0) continue;
                if (fds[1].revents & POLLIN) drain_fd(m_wake_fd);
                if (fds[0].revents & (POLLERR | POLLHUP)) break;  // the X server went away
            }
            // Every grab goes with the connection; an active one ends with it too.
            XUngrabKeyboard(display, CurrentTime);
        }
        m_events.reset();
        for (auto& held_back : m_held_back) held_back.store(false);
        m_running.store(false);
        signal_fd(m_ack_fd);
    }

    void quit() noexcept override {
        m_quit.store(true);
        if (m_wake_fd >= 0) signal_fd(m_wake_fd);
    }

    void set_keys(std::uint32_t key1, std::uint32_t key2) override {
        std::lock_guard turn(m_change_mutex);
        m_wanted_keys.store(pack_keys(key1, key2));
        await_grabs();
    }

    void set_armed(Switch armed) override {
        std::lock_guard turn(m_change_mutex);
        if (m_wanted_armed.exchange(armed == Switch::On) == (armed == Switch::On)) return;
        await_grabs();
    }

    // Called by the poller and by a resync, so its connection is guarded. A held-back key is down as
    // far as the hook has seen it: the X server's key state runs ahead of the grabbed events, and a
    // poller that saw a release first would end the talk state and let the release through.
    bool key_down(std::uint32_t key) override {
        std::lock_guard lock(m_state_mutex);
        if (!m_state.display) m_state.display = open_display();
        if (!m_state.display) return false;
        char keys[32] = {};
        XQueryKeymap(m_state.display, keys);
        for (unsigned code = 8; code < 256; ++code) {
            const bool down = m_held_back[code].load() ? m_down_seen[code].load() : (keys[code / 8] & (1 << (code % 8))) != 0;
            if (down && fold_key(m_virtual_keys[code].load()) == key) return true;
        }
        return false;
    }

private:
    Display* open_display() const { return XOpenDisplay(m_display_name.empty() ? nullptr : m_display_name.c_str()); }

    // Callers take turns; the hook thread never waits for them. The grabs follow before this returns,
    // one round trip later, so a newly held key is held back from the next press on.
    void await_grabs() {
        const std::uint64_t generation = m_wanted_generation.fetch_add(1) + 1;
        if (m_wake_fd < 0) return;
        signal_fd(m_wake_fd);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (m_running.load() && m_applied_generation.load() < generation) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd ack{m_ack_fd, POLLIN, 0};
            if (poll(&ack, 1, static_cast<int>(left.count())) > 0) drain_fd(m_ack_fd);
        }
    }

    // Hook thread. The front end's key for each key code, from the X server's present keymap. Level 0
    // first; keypad digits only have their name on level 1. XKB also reports a keyboard that merely
    // takes over from another (XTEST's, a second keyboard), so the grabs move only when a key did.
    void read_key_table(Display* display) {
        m_keymap_changed = false;
        int min_code = 0;
        int max_code = 0;
        XDisplayKeycodes(display, &min_code, &max_code);
        min_code = std::max(min_code, 0);
        max_code = std::min(max_code, 255);
        int per_code = 0;
        KeySym* syms = max_code >= min_code ? XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code) : nullptr;
        const auto key_of = [&](int code) -> std::uint32_t {
            if (!syms || code < min_code || code > max_code) return 0;
            for (int level = 0; level < std::min(per_code, 2); ++level) {
                const KeySym sym = syms[(code - min_code) * per_code + level];
                if (sym == NoSymbol) continue;
                if (const std::uint32_t key = virtual_key_of(sym); key != 0) return key;
            }
            return 0;
        };
        for (int code = 0; code < static_cast<int>(m_virtual_keys.size()); ++code) {
            const std::uint32_t key = key_of(code);
            if (m_virtual_keys[static_cast<std::size_t>(code)].exchange(key) != key) m_keymap_read = true;
        }
        if (syms) XFree(syms);
        if (m_keymap_read) m_regrab = true;
    }

    // Hook thread: whether the key code is to be grabbed now. A swallowed press keeps its grab until
    // the key is up, so that its release stays with the hook too; a talk key already down when the key
    // is armed is not grabbed before it is up, so that the window in front gets all of it.
    bool wants_grab(std::size_t code) const {
        if (m_swallowed[code]) return true;
        if (!m_armed || m_refused[code]) return false;
        const std::uint32_t key = fold_key(m_virtual_keys[code].load());
        if (key == 0 || (key != m_key1 && key != m_key2)) return false;
        return m_grabbed[code] || !m_down_seen[code].load();
    }

    // Hook thread. Grabs every key code of the talk keys while they are armed, in synchronous keyboard
    // mode and with any modifiers, so that each press waits for the hook's verdict; lets go of the
    // others. While the keys are disarmed no grab is held, so a press costs other programs nothing.
    // One round trip for all the changes.
    void apply_grabs(Display* display) {
        const std::uint64_t generation = m_wanted_generation.load();
        const std::uint64_t keys = m_wanted_keys.load();
        const bool armed = m_wanted_armed.load();
        const std::uint32_t key1 = static_cast<std::uint32_t>(keys >> 32);
        const std::uint32_t key2 = static_cast<std::uint32_t>(keys);
        // A key another program holds is asked for again when the talk key is armed again, and named
        // on standard error once for each binding.
        if (key1 != m_key1 || key2 != m_key2 || m_keymap_read) {
            m_refused = {};
            m_refusal_told = {};
        } else if (armed != m_armed) {
            m_refused = {};
        }
        m_key1 = key1;
        m_key2 = key2;
        m_armed = armed;
        m_keymap_read = false;

        const Window root = DefaultRootWindow(display);
        std::array<unsigned long, 256> grab_serial{};
        bool asked = false;
        t_error_count = 0;
        for (std::size_t code = 0; code < m_grabbed.size(); ++code) {
            const bool wanted = wants_grab(code);
            if (wanted == m_grabbed[code]) continue;
            asked = true;
            m_grabbed[code] = wanted;
            m_held_back[code].store(wanted);
            if (!wanted) {
                XUngrabKey(display, static_cast<int>(code), AnyModifier, root);
                continue;
            }
            grab_serial[code] = NextRequest(display);
            XGrabKey(display, static_cast<int>(code), AnyModifier, root, False, GrabModeAsync, GrabModeSync);
        }
        if (asked) XSync(display, False);
        for (std::size_t code = 0; code < m_grabbed.size(); ++code) {
            const int error = grab_serial[code] != 0 ? error_of(grab_serial[code]) : Success;
            if (error == Success) continue;
            // Most likely BadAccess: another program grabbed the key first. It keeps getting the key;
            // the hook still sees it and the talk state still works.
            m_grabbed[code] = false;
            m_held_back[code].store(false);
            m_refused[code] = true;
            if (m_refusal_told[code]) continue;
            m_refusal_told[code] = true;
            std::fprintf(stderr,
                         "global-hotkey: cannot hold back key code %zu (X error %d): another program holds "
                         "it, so it goes there and is only watched here\n",
                         code, error);
        }
        t_error_count = 0;
        m_regrab = false;
        if (m_grabbed_generation != generation) {
            m_grabbed_generation = generation;
            m_applied_generation.store(generation);
            signal_fd(m_ack_fd);
        }
    }

    void handle(Display* display, XEvent& event, KeyHook& hook) {
        if (event.type == KeyPress || event.type == KeyRelease) {
            // A key held by our grab: the keyboard waits until the verdict. Swallowing keeps the grab
            // and the keyboard frozen event by event, so that any other key pressed meanwhile can
            // still be replayed to the focused window as if nothing had grabbed it.
            const XKeyEvent& key = event.xkey;
            const bool press = event.type == KeyPress;
            const KeyVerdict verdict = verdict_for(key.keycode, press, false, key.time, hook);
            if (press && verdict == KeyVerdict::Swallow && key.keycode < m_swallowed.size()) m_swallowed[key.keycode] = true;
            XAllowEvents(display, verdict == KeyVerdict::Swallow ? SyncKeyboard : ReplayKeyboard, CurrentTime);
            XFlush(display);
            return;
        }
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            if (event.xmapping.request == MappingKeyboard) m_keymap_changed = true;
            return;
        }
        if (m_xkb_event_base >= 0 && event.type == m_xkb_event_base) {
            const int kind = reinterpret_cast<const XkbAnyEvent&>(event).xkb_type;
            if (kind == XkbNewKeyboardNotify || kind == XkbMapNotify) m_keymap_changed = true;
            return;
        }
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != m_xi_opcode) return;
        if (!XGetEventData(display, cookie)) return;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            (void)verdict_for(static_cast<unsigned>(raw->detail), cookie->evtype == XI_RawKeyPress, true, raw->time, hook);
        }
        XFreeEventData(display, cookie);
    }

    // The hook sees each physical event once, from whichever source brings it first.
    KeyVerdict verdict_for(unsigned keycode, bool press, bool raw, Time time, KeyHook& hook) {
        for (const SeenEvent& seen : m_seen) {
            if (seen.keycode == keycode && seen.press == press && seen.time == time && seen.raw != raw) return seen.verdict;
        }
        if (keycode >= m_virtual_keys.size()) return KeyVerdict::PassOn;
        const std::uint32_t key = m_virtual_keys[keycode].load();
        KeyVerdict verdict = key == 0 ? KeyVerdict::PassOn : hook.on_key(key, press ? KeyAction::Down : KeyAction::Up);
        if (!press) {
            // The window never gets half a key: the release of a swallowed press is swallowed too.
            if (m_swallowed[keycode]) verdict = KeyVerdict::Swallow;
            m_swallowed[keycode] = false;
        }
        // After the hook, so that key_down never shows a change the hook has not judged yet.
        m_down_seen[keycode].store(press);
        m_seen[m_next_seen] = {keycode, press, raw, time, verdict};
        m_next_seen = (m_next_seen + 1) % m_seen.size();
        // A key that is up again may take or leave its grab now.
        if (!press && wants_grab(keycode) != m_grabbed[keycode]) m_regrab = true;
        return verdict;
    }

    std::string m_display_name;
    int m_wake_fd;
    int m_ack_fd;
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_running{false};  // from a successful install until run() has let go of its grabs
    std::mutex m_change_mutex;           // taken by set_keys and set_armed callers only
    std::atomic<std::uint64_t> m_wanted_keys{0};
    std::atomic<bool> m_wanted_armed{false};
    std::atomic<std::uint64_t> m_wanted_generation{0};
    std::atomic<std::uint64_t> m_applied_generation{0};
    // Written by the hook thread, read by key_down on any thread.
    std::array<std::atomic<std::uint32_t>, 256> m_virtual_keys{};  // the front end's key of each code
    std::array<std::atomic<bool>, 256> m_held_back{};  // the key code is grabbed
    std::array<std::atomic<bool>, 256> m_down_seen{};  // down as of the last event the hook judged

    // The hook thread's own.
    int m_xi_opcode = 0;
    int m_xkb_event_base = -1;
    DisplayConnection m_events;
    std::uint32_t m_key1 = 0;  // the keys and arming the grabs follow
    std::uint32_t m_key2 = 0;
    bool m_armed = false;
    std::array<bool, 256> m_grabbed{};
    std::array<bool, 256> m_swallowed{};  // its press was swallowed and its release is still to come
    std::array<bool, 256> m_refused{};    // another program holds it
    std::array<bool, 256> m_refusal_told{};
    bool m_keymap_changed = false;
    bool m_keymap_read = false;  // the table changed since the grabs last followed it
    bool m_regrab = false;
    std::uint64_t m_grabbed_generation = 0;
    std::array<SeenEvent, 32> m_seen{};
    std::size_t m_next_seen = 0;

    std::mutex m_state_mutex;
    DisplayConnection m_state;  // guarded by m_state_mutex
};

}  // namespace

std::shared_ptr<KeyboardLayer> make_x11_keyboard_layer(std::string display_name) {
    return std::make_shared<X11KeyboardLayer>(std::move(display_name));
}

}  // namespace audio
