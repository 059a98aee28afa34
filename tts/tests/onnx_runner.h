// onnx_runner.h: runs the embedded pronunciation model on its own in tests, through the engine's
// ONNX Runtime binding: inputs "chars" (int64 [1, n]) and "pad" (bool [1, n]), output "best".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "tts/onnx_runtime.h"

namespace tts::testing {

class OnnxRunner {
public:
    static base::Result<OnnxRunner> open(const std::string& library, std::span<const std::byte> model);

    struct Output {
        std::vector<std::int64_t> shape;
        std::vector<std::int64_t> values;
    };
    // `padding` marks the positions that are no part of the word; none when empty.
    base::Result<Output> run(const std::vector<std::int64_t>& ids, const std::vector<bool>& padding = {});

private:
    explicit OnnxRunner(ort::Session session) : m_session(std::move(session)) {}
    ort::Session m_session;
};

}  // namespace tts::testing
