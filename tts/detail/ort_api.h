// ort_api.h: our declarations of the few ONNX Runtime C API entries we call. No header ships with the
// runtime library, so the function table is read by slot number; the C ABI only ever appends slots,
// so these numbers hold for every later 1.x release. Each slot is proved by a test on a tiny model.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;

struct OrtApiBase {
    const void* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();
}

namespace tts::detail::ort_api {

// The oldest API table that has every slot below.
inline constexpr std::uint32_t api_version = 17;

enum Slot : std::size_t {
    GetErrorMessage = 2,
    CreateEnv = 3,
    CreateSession = 7,
    CreateSessionFromArray = 8,
    Run = 9,
    CreateSessionOptions = 10,
    SetIntraOpNumThreads = 24,
    CreateRunOptions = 39,
    RunOptionsSetTerminate = 46,
    CreateTensorWithDataAsOrtValue = 49,
    GetTensorMutableData = 51,
    GetTensorElementType = 60,
    GetDimensionsCount = 61,
    GetDimensions = 62,
    GetTensorShapeElementCount = 64,
    GetTensorTypeAndShape = 65,
    CreateCpuMemoryInfo = 69,
    ReleaseEnv = 92,
    ReleaseStatus = 93,
    ReleaseMemoryInfo = 94,
    ReleaseSession = 95,
    ReleaseValue = 96,
    ReleaseRunOptions = 97,
    ReleaseTensorTypeAndShapeInfo = 99,
    ReleaseSessionOptions = 100,
};

// Logging level WARNING; CPU arena allocator; default memory type.
inline constexpr int logging_warning = 2;
inline constexpr int allocator_arena = 1;
inline constexpr int mem_type_default = 0;

using GetErrorMessageFn = const char* (*)(const OrtStatus*);
using CreateEnvFn = OrtStatus* (*)(int level, const char* log_id, OrtEnv** out);
using CreateSessionFn = OrtStatus* (*)(const OrtEnv*, const char* path, const OrtSessionOptions*, OrtSession** out);
using CreateSessionFromArrayFn = OrtStatus* (*)(const OrtEnv*, const void* data, std::size_t length,
                                                const OrtSessionOptions*, OrtSession** out);
using RunFn = OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                             const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names,
                             std::size_t output_count, OrtValue** outputs);
using CreateSessionOptionsFn = OrtStatus* (*)(OrtSessionOptions** out);
using SetIntraOpNumThreadsFn = OrtStatus* (*)(OrtSessionOptions*, int threads);
using CreateRunOptionsFn = OrtStatus* (*)(OrtRunOptions** out);
using RunOptionsSetTerminateFn = OrtStatus* (*)(OrtRunOptions*);
using CreateTensorWithDataAsOrtValueFn = OrtStatus* (*)(const OrtMemoryInfo*, void* data, std::size_t bytes,
                                                        const std::int64_t* shape, std::size_t rank, int element_type,
                                                        OrtValue** out);
using GetTensorMutableDataFn = OrtStatus* (*)(OrtValue*, void** out);
using GetTensorElementTypeFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int* out);
using GetDimensionsCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);
using GetDimensionsFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t* dims, std::size_t count);
using GetTensorShapeElementCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);
using GetTensorTypeAndShapeFn = OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);
using CreateCpuMemoryInfoFn = OrtStatus* (*)(int allocator_type, int mem_type, OrtMemoryInfo** out);
using ReleaseEnvFn = void (*)(OrtEnv*);
using ReleaseStatusFn = void (*)(OrtStatus*);
using ReleaseMemoryInfoFn = void (*)(OrtMemoryInfo*);
using ReleaseSessionFn = void (*)(OrtSession*);
using ReleaseValueFn = void (*)(OrtValue*);
using ReleaseRunOptionsFn = void (*)(OrtRunOptions*);
using ReleaseTensorTypeAndShapeInfoFn = void (*)(OrtTensorTypeAndShapeInfo*);
using ReleaseSessionOptionsFn = void (*)(OrtSessionOptions*);

// The table as the library hands it out: an array of function pointers.
struct Table {
    const void* const* slots = nullptr;

    template <class Fn>
    Fn get(Slot slot) const {
        return reinterpret_cast<Fn>(const_cast<void*>(slots[slot]));
    }
};

}  // namespace tts::detail::ort_api
