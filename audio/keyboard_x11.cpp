#include "audio/audio.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>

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

std::uint32_t virtual_key_of_keycode(Display* display, unsigned keycode) {
    // Level 0 first; keypad digits only have their name on level 1.
    for (int level = 0; level < 2; ++level) {
        const KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, level);
        if (sym == NoSymbol) continue;
        if (std::uint32_t key = virtual_key_of(sym); key != 0) return key;
    }
    return 0;
}

// A connection that exists only when X11 answered; closed on destruction.
struct DisplayConnection {
    Display* display = nullptr;
    ~DisplayConnection() {
        if (display) XCloseDisplay(display);
    }
};

class X11KeyboardLayer final : public KeyboardLayer {
public:
    explicit X11KeyboardLayer(std::string display_name)
        : m_display_name(std::move(display_name)), m_quit_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~X11KeyboardLayer() override {
        if (m_quit_fd >= 0) close(m_quit_fd);
    }

    Result<void> install() override {
        if (m_quit_fd < 0) return base::fail("could not create the quit signal");
        m_events.display = open_display();
        if (!m_events.display) return base::fail("cannot open the X display").with_code(keyboard_without_display);
        int event_base = 0;
        int error_base = 0;
        if (!XQueryExtension(m_events.display, "XInputExtension", &m_xi_opcode, &event_base, &error_base))
            return base::fail("the X server has no XInput extension");
        int major = 2;
        int minor = 0;
        if (XIQueryVersion(m_events.display, &major, &minor) != Success)
            return base::fail("the X server's XInput is older than 2.0");
        unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask_bits, XI_RawKeyPress);
        XISetMask(mask_bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof mask_bits), mask_bits};
        XISelectEvents(m_events.display, DefaultRootWindow(m_events.display), &mask, 1);
        XSync(m_events.display, False);
        return base::ok();
    }

    void run(KeyHook& hook) override {
        Display* display = m_events.display;
        if (!display) return;
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {m_quit_fd, POLLIN, 0}};
        for (;;) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                XGenericEventCookie* cookie = &event.xcookie;
                if (cookie->type != GenericEvent || cookie->extension != m_xi_opcode) continue;
                if (!XGetEventData(display, cookie)) continue;
                if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
                    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
                    if (std::uint32_t key = virtual_key_of_keycode(display, static_cast<unsigned>(raw->detail)); key != 0)
                        hook.on_key(key, cookie->evtype == XI_RawKeyPress ? KeyAction::Down : KeyAction::Up);
                }
                XFreeEventData(display, cookie);
            }
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & POLLIN) return;
            if (fds[0].revents & (POLLERR | POLLHUP)) return;  // the X server went away
        }
    }

    void quit() noexcept override {
        if (m_quit_fd < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(m_quit_fd, &one, sizeof one);
    }

    // Called by the poller and by a resync, so its connection is guarded.
    bool key_down(std::uint32_t key) override {
        std::lock_guard lock(m_state_mutex);
        if (!m_state.display) m_state.display = open_display();
        if (!m_state.display) return false;
        char keys[32] = {};
        XQueryKeymap(m_state.display, keys);
        for (unsigned code = 8; code < 256; ++code) {
            if ((keys[code / 8] & (1 << (code % 8))) == 0) continue;
            if (fold_key(virtual_key_of_keycode(m_state.display, code)) == key) return true;
        }
        return false;
    }

private:
    Display* open_display() const { return XOpenDisplay(m_display_name.empty() ? nullptr : m_display_name.c_str()); }

    std::string m_display_name;
    int m_quit_fd;
    int m_xi_opcode = 0;
    DisplayConnection m_events;  // the hook thread's own
    std::mutex m_state_mutex;
    DisplayConnection m_state;   // guarded by m_state_mutex
};

}  // namespace

std::shared_ptr<KeyboardLayer> make_x11_keyboard_layer(std::string display_name) {
    return std::make_shared<X11KeyboardLayer>(std::move(display_name));
}

}  // namespace audio
