// onnx_runner.h: just enough of the ONNX Runtime C API (loaded with dlopen from the unpacked npm
// package) to run the embedded pronunciation model in tests: one int64 and one bool input of shape
// [1, n], one int64 output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace tts::testing {

class OnnxRunner {
public:
    static base::Result<OnnxRunner> open(const std::string& library, std::span<const std::byte> model);
    OnnxRunner(OnnxRunner&& other) noexcept;
    OnnxRunner& operator=(OnnxRunner&&) = delete;
    ~OnnxRunner();

    struct Output {
        std::vector<std::int64_t> shape;
        std::vector<std::int64_t> values;
    };
    // Runs inputs "chars" (the ids) and "pad" (the positions marked as padding; none when empty),
    // returns output "best".
    base::Result<Output> run(const std::vector<std::int64_t>& ids, const std::vector<bool>& padding = {});

private:
    OnnxRunner() = default;
    void* m_library = nullptr;
    const void* const* m_api = nullptr;
    void* m_env = nullptr;
    void* m_session = nullptr;
    void* m_memory = nullptr;
};

}  // namespace tts::testing
