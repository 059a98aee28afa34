/*
 * Checks how key presses and releases become talk-state events, first through a synthetic keyboard
 * and at the end through the real X11 layer. A press or release on the synthetic keyboard returns
 * the hook's verdict, while Pressed and Released wait in a queue until polled. A second path, the
 * poller, looks at key state instead of key events, so tests that depend on it wait for its
 * queries. The hotkey, the output and the tests share the enabled flag and the mute token. Only
 * one hook can be active, so a running hotkey must be destroyed before another is started.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/testing.h"
#include "audio/tests/x_display.h"

namespace {

using audio::HotkeyEvent;
using audio::KeyAction;
using audio::KeyVerdict;
using audio::SyntheticKeyboard;
using audio::testing::find_program;
using audio::testing::run;
using audio::testing::Xvfb;

constexpr std::uint32_t space = 32;
constexpr std::uint32_t ctrl = 17;
// The hook is given this left-hand code in tests that configure the plain code 17, which it has to
// match.
constexpr std::uint32_t left_ctrl = 162;
constexpr std::uint32_t alt = 18;

class Hotkey : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = audio::open_audio_output(host);
        ASSERT_TRUE(opened);
        output = *opened;
    }

    // The poller sees nothing unless a test asks, so every event here comes from the hook.
    void start(std::uint32_t key1, std::uint32_t key2, SyntheticKeyboard::Options options = {.state_follows_events = false}) {
        // Kept in the fixture as well as handed to the hotkey, so that the test can work the keys
        // of the running hook.
        keyboard = std::make_shared<SyntheticKeyboard>(options);
        auto started = audio::start_global_hotkey(output, enabled, mute_token, key1, key2, keyboard);
        ASSERT_TRUE(started) << started.error().render();
        // The assignment destroys an earlier hotkey only after the new one has started. A test
        // that starts twice must therefore reset `hotkey` first, or the second start is refused.
        hotkey = std::move(*started);
    }

    // Empties the queue without waiting, so the next call returns only what came after this one.
    std::vector<HotkeyEvent> events() {
        std::vector<HotkeyEvent> out;
        while (auto e = hotkey->poll_hotkey_event()) out.push_back(*e);
        return out;
    }

    // Waits for the poller's next event.
    std::optional<HotkeyEvent> wait_event() {
        // 1000 tries 5 ms apart give the poller at least 5 s before the result is nullopt.
        for (int i = 0; i < 1000; ++i) {
            if (auto e = hotkey->poll_hotkey_event()) return e;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    audio::ManualAudioHost host{audio::ManualDevice{}, std::nullopt};
    std::shared_ptr<audio::AudioOutput> output;
    // Starts at 1, so the hook is armed unless a test stores 0 before calling start().
    std::shared_ptr<std::atomic<std::uint8_t>> enabled = std::make_shared<std::atomic<std::uint8_t>>(1);
    std::shared_ptr<std::atomic<std::uint64_t>> mute_token = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<SyntheticKeyboard> keyboard;
    // Declared last and so destroyed first, while the keyboard, the shared flags, the output and
    // the host still exist.
    std::unique_ptr<audio::GlobalHotkey> hotkey;
};

using Pressed = std::vector<HotkeyEvent>;
// Compared as whole lists, so a surplus event fails a test just as a missing one does.
const Pressed pressed{HotkeyEvent::Pressed};
const Pressed released{HotkeyEvent::Released};

TEST_F(Hotkey, OnlyOneHookAtATimeAndAStoppedOneMakesRoom) {
    start(space, 0);
    // A keyboard of its own leaves the hook already running as the only reason for the refusal.
    auto second = audio::start_global_hotkey(output, enabled, mute_token, space, 0, std::make_shared<SyntheticKeyboard>());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().render(), "only one global keyboard hook can be active");
    EXPECT_EQ(keyboard->press(space), KeyVerdict::Swallow);  // the first is undisturbed
    EXPECT_EQ(events(), pressed);
    hotkey.reset();
    start(space, 0);
    EXPECT_EQ(keyboard->press(space), KeyVerdict::Swallow);
}

TEST_F(Hotkey, HoldingOneKeyPressesOnceMutesAndSwallowsRepeatsAndTheKeyUp) {
    start(space, 0);
    EXPECT_FALSE(hotkey->poll_hotkey_event());
    // Set before the press, because the press is what must bring the token to the output.
    hotkey->set_hotkey_mute_token(41);
    EXPECT_EQ(keyboard->press(space), KeyVerdict::Swallow);
    EXPECT_EQ(output->mute_token(), 41u);
    // A second press with no release between stands for auto-repeat: it is swallowed like the
    // first but queues no event.
    EXPECT_EQ(keyboard->press(space), KeyVerdict::Swallow);
    EXPECT_EQ(keyboard->press(space), KeyVerdict::Swallow);
    EXPECT_EQ(keyboard->release(space), KeyVerdict::Swallow);
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{HotkeyEvent::Pressed, HotkeyEvent::Released}));
    EXPECT_EQ(keyboard->press('A'), KeyVerdict::PassOn);
    EXPECT_TRUE(events().empty());
}

TEST_F(Hotkey, EitherAltStartsTheTalkStateWhenRightAltIsConfigured) {
    // 165 is the right Alt key, 164 the left and 18 the code that names no side. The last press is
    // not released, so the list ends with Pressed.
    start(165, 0);
    EXPECT_EQ(keyboard->press(164), KeyVerdict::Swallow);
    EXPECT_EQ(keyboard->release(164), KeyVerdict::Swallow);
    EXPECT_EQ(keyboard->press(18), KeyVerdict::Swallow);
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{HotkeyEvent::Pressed, HotkeyEvent::Released, HotkeyEvent::Pressed}));
}

TEST_F(Hotkey, TwoKeyCombination) {
    start(ctrl, space);
    // The first key of a combination goes on to the window, since it may be meant for something
    // else. Only the key that completes the combination is swallowed, on its press and its
    // release.
    EXPECT_EQ(keyboard->press(left_ctrl), KeyVerdict::PassOn);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(keyboard->press(space), KeyVerdict::Swallow);
    EXPECT_EQ(events(), pressed);
    EXPECT_EQ(keyboard->release(space), KeyVerdict::Swallow);
    EXPECT_EQ(events(), released);
    EXPECT_EQ(keyboard->release(left_ctrl), KeyVerdict::PassOn);
    EXPECT_TRUE(events().empty());
    // Space first, then Ctrl: the combination completes on the second key; releasing Ctrl ends it.
    EXPECT_EQ(keyboard->press(space), KeyVerdict::PassOn);
    EXPECT_EQ(keyboard->press(left_ctrl), KeyVerdict::Swallow);
    EXPECT_EQ(keyboard->release(left_ctrl), KeyVerdict::Swallow);
    // Space went down before the combination was complete and was passed on, so its release is
    // passed on too.
    EXPECT_EQ(keyboard->release(space), KeyVerdict::PassOn);
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{HotkeyEvent::Pressed, HotkeyEvent::Released}));
}

TEST_F(Hotkey, DisabledPassesEverythingUntilAFreshPressOrAResync) {
    enabled->store(0);
    start(space, 0);
    EXPECT_EQ(keyboard->press(space), KeyVerdict::PassOn);
    hotkey->set_hotkey_enabled(audio::Switch::On);
    EXPECT_EQ(keyboard->press(space), KeyVerdict::PassOn);  // auto-repeat of a key already down
    EXPECT_TRUE(events().empty());
    // The press was passed on, so the release must be as well, although the hook is enabled by
    // now.
    EXPECT_EQ(keyboard->release(space), KeyVerdict::PassOn);

    // Changes only the state that can be queried and sends nothing through the hook. Resync to
    // Down needs this state to be down, as the last call below shows.
    keyboard->set_key_state(space, KeyAction::Down);
    hotkey->resync_hotkey(KeyAction::Down);
    EXPECT_EQ(events(), pressed);
    hotkey->resync_hotkey(KeyAction::Down);  // already held: nothing more
    // Up ends the hold even though the queried state is still down here.
    hotkey->resync_hotkey(KeyAction::Up);
    hotkey->resync_hotkey(KeyAction::Up);
    EXPECT_EQ(events(), released);
    keyboard->set_key_state(space, KeyAction::Up);
    hotkey->resync_hotkey(KeyAction::Down);  // the key is not down
    EXPECT_TRUE(events().empty());
}

TEST_F(Hotkey, RebindingWhileHeldEndsTheTalkStateSilently) {
    start(space, 0);
    keyboard->press(space);
    EXPECT_EQ(events(), pressed);
    // The hold of the old key ends here without a Released event, so whoever received Pressed
    // learns nothing of it from the queue.
    hotkey->set_hotkey_keys('A', 0);
    EXPECT_EQ(keyboard->release(space), KeyVerdict::PassOn);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(keyboard->press('A'), KeyVerdict::Swallow);
    EXPECT_EQ(events(), pressed);
}

TEST_F(Hotkey, HookInstallationFailureFreesTheSlot) {
    keyboard = std::make_shared<SyntheticKeyboard>(SyntheticKeyboard::Options{.install_error = "no display here"});
    auto failed = audio::start_global_hotkey(output, enabled, mute_token, space, 0, keyboard);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(), "could not install X11 keyboard hook: no display here");
    // This start succeeds only if the failed one gave up the single hook slot.
    start(space, 0);
}

TEST_F(Hotkey, HookThatNeverReportsTimesOutAndFreesTheSlot) {
    // The installation never answers, so the start returns only when its own wait runs out.
    keyboard = std::make_shared<SyntheticKeyboard>(SyntheticKeyboard::Options{.install_hangs = true});
    auto failed = audio::start_global_hotkey(output, enabled, mute_token, space, 0, keyboard);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(), "global keyboard hook startup timed out: timed out");
    start(space, 0);
}

TEST_F(Hotkey, PollerCatchesAKeyTheHookMissed) {
    start(space, 0, {.state_follows_events = false});
    hotkey->set_hotkey_mute_token(5);
    // The poller's first look only learns the key, so it must have looked again and seen it up.
    ASSERT_TRUE(keyboard->wait_for_key_queries(2));
    // The hook is not told of this change, so the event that follows can only be the poller's.
    keyboard->set_key_state(space, KeyAction::Down);
    EXPECT_EQ(wait_event(), HotkeyEvent::Pressed);
    EXPECT_EQ(output->mute_token(), 5u);
    keyboard->set_key_state(space, KeyAction::Up);
    EXPECT_EQ(wait_event(), HotkeyEvent::Released);
}

TEST_F(Hotkey, PressSeenByHookAndPollerIsOnePress) {
    // With this option a press reaches the hook and also changes the state the poller reads, so
    // both paths see it.
    start(space, 0, {.state_follows_events = true});
    ASSERT_TRUE(keyboard->wait_for_key_queries(1));  // the poller's first look
    keyboard->press(space);
    // The target counts from now: with 7 queries made it waits for the 9th, so looks taken before
    // the press do not count.
    ASSERT_TRUE(keyboard->wait_for_key_queries(keyboard->key_queries() + 2));  // polls see the key down
    keyboard->release(space);
    ASSERT_TRUE(keyboard->wait_for_key_queries(keyboard->key_queries() + 2));  // and up again
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{HotkeyEvent::Pressed, HotkeyEvent::Released}));
}

// On Linux the hook sees the talk key while the window has focus, and the page reports the same
// press itself. Whichever side reports the press first starts the hold; the other changes nothing;
// the release is reported once, by whichever side sees it first.
TEST_F(Hotkey, FrontEndHoldAndHookShareOneTalkState) {
    start(alt, 0);
    struct Case {
        const char* name;
        bool hook_sees_press_first;
        bool hook_sees_release_first;
    };
    const Case cases[] = {
        {"hook, hook", true, true},
        {"hook, page", true, false},
        {"page, hook", false, true},
        {"page, page", false, false},
    };
    // One hotkey serves the four cases, so each has to end with the key up and the queue drained.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int downs = 0;
        int ups = 0;
        // Adds the hook's share, which arrives through the queue. The page's share is the return
        // value of front_end_hold, true when the call changed the state. In "page, hook" the
        // page's Down gives downs = 1, the hook's press adds nothing, and the hook's release gives
        // ups = 1.
        auto count = [&] {
            for (HotkeyEvent e : events()) (e == HotkeyEvent::Pressed ? downs : ups) += 1;
        };
        auto page = [&](KeyAction action) {
            if (hotkey->front_end_hold(action)) (action == KeyAction::Down ? downs : ups) += 1;
        };
        if (c.hook_sees_press_first) {
            EXPECT_EQ(keyboard->press(alt), KeyVerdict::Swallow);
            page(KeyAction::Down);
        } else {
            page(KeyAction::Down);
            // The page already started the hold, yet the hook must still swallow the key.
            EXPECT_EQ(keyboard->press(alt), KeyVerdict::Swallow);
        }
        count();
        EXPECT_EQ(downs, 1);
        if (c.hook_sees_release_first) {
            keyboard->release(alt);
            page(KeyAction::Up);
        } else {
            page(KeyAction::Up);
            keyboard->release(alt);
        }
        count();
        EXPECT_EQ(downs, 1);
        EXPECT_EQ(ups, 1);
    }
    // A hold of the talk button alone, pressed twice by two paths of the page, is one hold.
    EXPECT_TRUE(hotkey->front_end_hold(KeyAction::Down));
    EXPECT_FALSE(hotkey->front_end_hold(KeyAction::Down));
    EXPECT_TRUE(hotkey->front_end_hold(KeyAction::Up));
    EXPECT_FALSE(hotkey->front_end_hold(KeyAction::Up));
    // The four calls above answered through their return values alone and queued nothing.
    EXPECT_TRUE(events().empty());
}

TEST_F(Hotkey, PollerIgnoresCombinations) {
    start(ctrl, space, {.state_follows_events = false});
    ASSERT_TRUE(keyboard->wait_for_key_queries(1));
    keyboard->set_key_state(left_ctrl, KeyAction::Down);
    // The second look after this one has seen the key down, and the third shows that look handled.
    ASSERT_TRUE(keyboard->wait_for_key_queries(keyboard->key_queries() + 3));
    // An empty queue means something only because the waits above made sure the poller had looked
    // at the key.
    EXPECT_TRUE(events().empty());
}

TEST(X11Keyboard, WithoutADisplayTheHookFailsCleanly) {
    auto layer = audio::make_x11_keyboard_layer(":4095");
    // Without a connection the query answers that the key is up.
    EXPECT_FALSE(layer->key_down(space));
    auto failed = audio::start_global_hotkey(nullptr, nullptr, nullptr, space, 0, layer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(), "could not install X11 keyboard hook: cannot open the X display");
}

TEST(X11Keyboard, KeySentWithXdotoolReachesTheHook) {
    const std::string xdotool = find_program("xdotool");
    if (xdotool.empty()) GTEST_SKIP() << "xdotool is not installed";
    Xvfb server;
    if (server.display().empty()) GTEST_SKIP() << "no X server could be started";

    auto layer = audio::make_x11_keyboard_layer(server.display());
    // The output, the enabled flag and the mute token may be null: the hook then still reports
    // presses and releases.
    auto started = audio::start_global_hotkey(nullptr, nullptr, nullptr, 119, 0, layer);  // F8
    ASSERT_TRUE(started) << started.error().render();
    auto& hotkey = **started;
    // This test does not use the fixture, so it has its own copy of the 5 s wait.
    const auto wait_event = [&]() -> std::optional<HotkeyEvent> {
        for (int i = 0; i < 1000; ++i) {
            if (auto e = hotkey.poll_hotkey_event()) return e;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    };
    // For xdotool, which finds its server through this variable; the layer was given the display
    // by name.
    setenv("DISPLAY", server.display().c_str(), 1);
    // Down and up are sent by separate runs, so the key stays held between them and its state can
    // be queried.
    ASSERT_EQ(run({xdotool, "keydown", "F8"}), 0);
    EXPECT_EQ(wait_event(), HotkeyEvent::Pressed);
    EXPECT_TRUE(layer->key_down(119));
    ASSERT_EQ(run({xdotool, "keyup", "F8"}), 0);
    EXPECT_EQ(wait_event(), HotkeyEvent::Released);
    EXPECT_FALSE(hotkey.poll_hotkey_event());
}

}  // namespace
