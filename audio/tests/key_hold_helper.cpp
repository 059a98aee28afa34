// key_hold_helper: a program that holds the talk key, for the test that kills it while the key is
// down. Arguments: the X display and the talk key's code. It starts the armed hold-to-talk hook on
// that display and prints "ready" once its grabs are in place, then "pressed" and "released" as the
// talk state changes, until it is killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "audio/audio.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: key_hold_helper DISPLAY KEY\n");
        return 2;
    }
    const auto key = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    auto hotkey = audio::start_global_hotkey(nullptr, nullptr, nullptr, key, 0, audio::make_x11_keyboard_layer(argv[1]));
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
