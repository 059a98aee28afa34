#include "tts/tests/onnx_runner.h"

#include <dlfcn.h>

#include <memory>

namespace tts::testing {
namespace {

// Slot numbers of the OrtApi function table; the C ABI only ever appends to it.
enum Slot : int {
    GetErrorMessage = 2, CreateEnv = 3, CreateSessionFromArray = 8, Run = 9, CreateSessionOptions = 10,
    SetIntraOpNumThreads = 24, CreateTensorWithDataAsOrtValue = 49, GetTensorMutableData = 51,
    GetDimensionsCount = 61, GetDimensions = 62, GetTensorTypeAndShape = 65, CreateCpuMemoryInfo = 69,
    ReleaseEnv = 92, ReleaseStatus = 93, ReleaseMemoryInfo = 94, ReleaseSession = 95, ReleaseValue = 96,
    ReleaseTensorTypeAndShapeInfo = 99, ReleaseSessionOptions = 100,
};
constexpr int element_int64 = 7;
constexpr int element_bool = 9;

struct OrtApiBase {
    const void* const* (*get_api)(std::uint32_t version);
    const char* (*get_version_string)();
};

template <class F>
F slot(const void* const* api, Slot s) {
    return reinterpret_cast<F>(const_cast<void*>(api[s]));
}

using Release = void (*)(void*);

}  // namespace

// A null status is success; otherwise its message becomes the error.
static base::Result<void> check(const void* const* api, void* status) {
    if (!status) return {};
    std::string message = slot<const char* (*)(void*)>(api, GetErrorMessage)(status);
    slot<Release>(api, ReleaseStatus)(status);
    return base::fail(message);
}

base::Result<OnnxRunner> OnnxRunner::open(const std::string& library, std::span<const std::byte> model) {
    OnnxRunner runner;
    runner.m_library = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!runner.m_library) return base::fail("Could not load ONNX Runtime", base::fail(dlerror()));
    auto get_base = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(runner.m_library, "OrtGetApiBase"));
    if (!get_base) return base::fail("ONNX Runtime has no OrtGetApiBase");
    runner.m_api = get_base()->get_api(16);
    if (!runner.m_api) return base::fail("ONNX Runtime lacks API version 16");
    const void* const* api = runner.m_api;

    TRY(check(api, slot<void* (*)(int, const char*, void**)>(api, CreateEnv)(3, "tts-test", &runner.m_env)));
    void* options = nullptr;
    TRY(check(api, slot<void* (*)(void**)>(api, CreateSessionOptions)(&options)));
    std::unique_ptr<void, Release> options_owner(options, slot<Release>(api, ReleaseSessionOptions));
    TRY(check(api, slot<void* (*)(void*, int)>(api, SetIntraOpNumThreads)(options, 1)));
    TRY(check(api, slot<void* (*)(void*, const void*, std::size_t, void*, void**)>(api, CreateSessionFromArray)(
                       runner.m_env, model.data(), model.size(), options, &runner.m_session)));
    TRY(check(api, slot<void* (*)(int, int, void**)>(api, CreateCpuMemoryInfo)(1, 0, &runner.m_memory)));
    return runner;
}

OnnxRunner::OnnxRunner(OnnxRunner&& other) noexcept
    : m_library(std::exchange(other.m_library, nullptr)), m_api(std::exchange(other.m_api, nullptr)),
      m_env(std::exchange(other.m_env, nullptr)), m_session(std::exchange(other.m_session, nullptr)),
      m_memory(std::exchange(other.m_memory, nullptr)) {}

OnnxRunner::~OnnxRunner() {
    if (m_api) {
        if (m_memory) slot<Release>(m_api, ReleaseMemoryInfo)(m_memory);
        if (m_session) slot<Release>(m_api, ReleaseSession)(m_session);
        if (m_env) slot<Release>(m_api, ReleaseEnv)(m_env);
    }
    // The library stays loaded: ONNX Runtime keeps thread-local state that outlives its objects.
}

base::Result<OnnxRunner::Output> OnnxRunner::run(const std::vector<std::int64_t>& ids, const std::vector<bool>& padding) {
    const void* const* api = m_api;
    auto create = slot<void* (*)(void*, void*, std::size_t, const std::int64_t*, std::size_t, int, void**)>(
        api, CreateTensorWithDataAsOrtValue);
    Release release_value = slot<Release>(api, ReleaseValue);
    std::vector<std::int64_t> chars = ids;
    auto pad = std::make_unique<bool[]>(ids.size());
    for (std::size_t i = 0; i < padding.size() && i < ids.size(); ++i) pad[i] = padding[i];
    const std::int64_t shape[2] = {1, static_cast<std::int64_t>(ids.size())};
    void* inputs[2] = {nullptr, nullptr};
    TRY(check(api, create(m_memory, chars.data(), chars.size() * sizeof(std::int64_t), shape, 2, element_int64,
                          &inputs[0])));
    std::unique_ptr<void, Release> chars_owner(inputs[0], release_value);
    TRY(check(api, create(m_memory, pad.get(), ids.size() * sizeof(bool), shape, 2, element_bool, &inputs[1])));
    std::unique_ptr<void, Release> pad_owner(inputs[1], release_value);

    const char* input_names[2] = {"chars", "pad"};
    const char* output_names[1] = {"best"};
    void* output = nullptr;
    TRY(check(api, slot<void* (*)(void*, const void*, const char* const*, void* const*, std::size_t,
                                  const char* const*, std::size_t, void**)>(api, Run)(
                       m_session, nullptr, input_names, inputs, 2, output_names, 1, &output)));
    std::unique_ptr<void, Release> output_owner(output, release_value);

    void* info = nullptr;
    TRY(check(api, slot<void* (*)(void*, void**)>(api, GetTensorTypeAndShape)(output, &info)));
    std::unique_ptr<void, Release> info_owner(info, slot<Release>(api, ReleaseTensorTypeAndShapeInfo));
    std::size_t rank = 0;
    TRY(check(api, slot<void* (*)(void*, std::size_t*)>(api, GetDimensionsCount)(info, &rank)));
    Output result;
    result.shape.resize(rank);
    TRY(check(api, slot<void* (*)(void*, std::int64_t*, std::size_t)>(api, GetDimensions)(info, result.shape.data(), rank)));
    std::size_t count = 1;
    for (std::int64_t d : result.shape) count *= static_cast<std::size_t>(d);
    void* data = nullptr;
    TRY(check(api, slot<void* (*)(void*, void**)>(api, GetTensorMutableData)(output, &data)));
    const auto* values = static_cast<const std::int64_t*>(data);
    result.values.assign(values, values + count);
    return result;
}

}  // namespace tts::testing
