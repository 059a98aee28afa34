// key_hold_helper: a program that holds the talk key, for the tests that kill or stop it. Arguments:
// the X display, the talk key's code, and "armed" or "disarmed". It starts the hold-to-talk hook on
// that display, armed or not, and prints "ready" once its grabs are in place, then "pressed" and
// "released" as the talk state changes, until it is killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "audio/audio.h"

int main(int argc, char** argv) {
    if (argc != 4 || (std::string_view(argv[3]) != "armed" && std::string_view(argv[3]) != "disarmed")) {
        std::fprintf(stderr, "usage: key_hold_helper DISPLAY KEY armed|disarmed\n");
        return 2;
    }
    const auto key = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    auto armed = std::make_shared<std::atomic<std::uint8_t>>(std::string_view(argv[3]) == "armed" ? 1 : 0);
    auto hotkey = audio::start_global_hotkey(nullptr, armed, nullptr, key, 0, audio::make_x11_keyboard_layer(argv[1]));
    if (!hotkey) {
        std::fprintf(stderr, "%s\n", hotkey.error().render().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        while (auto event = (*hotkey)->poll_hotkey_event()) {
            std::printf(*event == audio::HotkeyEvent::Pressed ? "pressed\n" : "released\n");
            std::fflush(stdout);
        }
        // The runtime's tick polls the same way.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
