// harness.h: a dispatcher over a recording runtime, with calls that wait for their one answer.
#pragma once

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/dispatch/dispatch.h"
#include "app/dispatch/fake/recording_runtime.h"
#include "app/dispatch/testing.h"
#include "testsupport/testsupport.h"

namespace app::testing {

class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() : handle{state, models, events, credentials, {}, temp.path() / "data"} {
        // Web figure searches stay on this machine: a closed local port answers at once.
        handle.web_figures.commons_base = "http://127.0.0.1:1";
        handle.web_figures.openverse_base = "http://127.0.0.1:1";
    }

    // Puts a recording runtime in the slot and returns it.
    RecordingRuntime& start_runtime(SharedLibrary library = nullptr) {
        auto runtime = std::make_unique<RecordingRuntime>(std::move(library));
        RecordingRuntime& ref = *runtime;
        (void)state.replace(std::move(runtime));
        return ref;
    }

    Answer call(std::string name, std::string args = "{}", PayloadKind kind = PayloadKind::Json) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answered = promise->get_future();
        Invocation invocation{std::move(name), kind, std::move(args),
                              [promise](Answer answer) { promise->set_value(std::move(answer)); }};
        dispatcher.dispatch(std::move(invocation));
        if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return answered.get();
    }

    // The result's JSON text, or "error: " and the error text.
    std::string reply(std::string name, std::string args = "{}") {
        Answer answer = call(std::move(name), std::move(args));
        return answer.ok ? answer.body : "error: " + answer.body;
    }

    testsupport::TempDir temp;
    AppState state;
    ModelsState models;
    RecordingEventSink events;
    MemoryCredentialStore credentials;
    AppHandle handle;
    Dispatcher dispatcher{handle};
};

}  // namespace app::testing
