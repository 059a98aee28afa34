/*
 * Loads the ONNX Runtime shared library at run time and wraps its C function table in C++ objects
 * that release their handles on destruction. Control starts in Runtime::load, which yields a
 * process-wide Runtime; SessionOptions and RunTerminator are made from it, and a Session is opened
 * from SessionOptions. These objects hold a plain pointer to the Runtime and reach the library
 * through its Impl, whose check() turns a returned status into a Result. Session::run wraps the
 * caller's buffers as input values, runs the model, and copies the outputs into vectors before the
 * library's values are freed.
 */
#include "tts/onnx_runtime.h"

#include <dlfcn.h>

#include <charconv>
#include <map>
#include <mutex>
#include <utility>

#include "tts/detail/ort_api.h"

namespace tts::ort {

namespace api = detail::ort_api;
using base::Error;
using base::Result;
using base::fail;

// State shared by everything made from one Runtime. open_library sets table.slots first, then
// fills env and cpu_memory through that table; env is needed to create sessions and cpu_memory to
// wrap input buffers.
struct Runtime::Impl {
    api::Table table;
    OrtEnv* env = nullptr;
    OrtMemoryInfo* cpu_memory = nullptr;

    // Turns a status into an error carrying the runtime's own text, and frees it.
    Result<void> check(OrtStatus* status) const {
        // A null status is the C API's way of saying success, so there is nothing to free on this
        // path.
        if (status == nullptr) return {};
        // The message belongs to the status, so it is copied into a string before the status is
        // released on the next line.
        std::string text = table.get<api::GetErrorMessageFn>(api::GetErrorMessage)(status);
        table.get<api::ReleaseStatusFn>(api::ReleaseStatus)(status);
        if (text.empty()) text = "ONNX Runtime reported an error without a message";
        return fail(std::move(text));
    }
};

Runtime::Runtime(std::unique_ptr<Impl> impl, std::string version)
    : m_impl(std::move(impl)), m_version(std::move(version)) {}
Runtime::~Runtime() = default;

namespace {

// "1.24.3" -> {1, 24}; anything unreadable reads as {0, 0}.
std::pair<int, int> major_minor(std::string_view version) {
    // Both numbers start at 0 and std::from_chars leaves them alone when it finds no digits, so
    // "1.x" gives {1, 0}. For "1.24.3" the rest after the first dot is "24.3", and parsing stops
    // at the second dot with 24.
    int major = 0, minor = 0;
    auto dot = version.find('.');
    if (dot == std::string_view::npos) return {0, 0};
    std::from_chars(version.data(), version.data() + dot, major);
    auto rest = version.substr(dot + 1);
    std::from_chars(rest.data(), rest.data() + rest.size(), minor);
    return {major, minor};
}

// Goes from a path to a ready Runtime: load the library, find its entry point, check the version,
// fetch the function table, then create the environment and the CPU memory description. A failed
// step returns at once with the path or the library's own text in the error.
Result<std::unique_ptr<Runtime>> open_library(const std::filesystem::path& library) {
    const std::string where = library.string();
    if (library.empty()) return fail("The ONNX Runtime library path is not set");
    // RTLD_NOW resolves the symbols here, so a missing dependency shows up as a load error instead
    // of at a later call. RTLD_LOCAL keeps the library's symbols from being used to resolve those
    // of libraries loaded afterwards.
    void* handle = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror reports the latest dl failure and may return null, hence the fallback text
        // below.
        const char* why = dlerror();
        return Error("Could not load the ONNX Runtime library from " + where, {why ? why : "dlopen failed"});
    }
    // The handle is never closed: the runtime keeps threads and globals for the life of the process.
    auto get_base = reinterpret_cast<OrtGetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
    if (get_base == nullptr) return fail(where + " is not an ONNX Runtime library (no OrtGetApiBase)");
    const OrtApiBase* base_api = get_base();
    // A null base_api or version string ends up as an empty version, which major_minor reads as
    // {0, 0}. The version check below then refuses it, so base_api is known to be non-null when
    // GetApi is called.
    const char* version_text = base_api ? base_api->GetVersionString() : nullptr;
    std::string version = version_text ? version_text : "";
    auto [major, minor] = major_minor(version);
    // The minor number is compared as an integer, so 1.9 counts as older than 1.17, which a text
    // comparison would get wrong. A different major version is refused whatever its minor number.
    if (major != 1 || minor < static_cast<int>(api::api_version))
        return fail("ONNX Runtime " + (version.empty() ? std::string("of unknown version") : version) + " at " + where +
                    " is not supported; version 1." + std::to_string(api::api_version) + " or a later 1.x is needed");
    // The table is requested for the fixed api_version, not for the version the library reports,
    // so that the slot numbers in ort_api match its layout. A newer 1.x library still serves the
    // older table.
    auto slots = static_cast<const void* const*>(base_api->GetApi(api::api_version));
    if (slots == nullptr) return fail("ONNX Runtime " + version + " at " + where + " offers no usable API table");

    auto impl = std::make_unique<Runtime::Impl>();
    impl->table.slots = slots;
    // The slots must be in place before this call, because both the call and check() look their
    // functions up in the table.
    TRY(impl->check(impl->table.get<api::CreateEnvFn>(api::CreateEnv)(api::logging_warning, "brindlemoor", &impl->env)));
    TRY(impl->check(impl->table.get<api::CreateCpuMemoryInfoFn>(api::CreateCpuMemoryInfo)(
        api::allocator_arena, api::mem_type_default, &impl->cpu_memory)));
    return std::make_unique<Runtime>(std::move(impl), std::move(version));
}

}  // namespace

Result<const Runtime*> Runtime::load(const std::filesystem::path& library) {
    // Runtimes are kept until exit: sessions made from them may outlive any one owner, and the
    // library does not support being unloaded.
    static std::mutex mutex;
    // The map is allocated with new and not deleted, so no static destructor tears down runtimes
    // while other threads may still be using them at exit. Holding unique_ptr values keeps a
    // Runtime's address fixed as the map grows.
    static auto* loaded = new std::map<std::filesystem::path, std::unique_ptr<Runtime>>();
    // The lock is held across open_library as well, so two threads asking for the same path cannot
    // both load it. A caller wanting a different path waits too.
    std::lock_guard lock(mutex);
    // The key is the path as given, without normalising, so two spellings of one file get separate
    // Runtime entries.
    if (auto it = loaded->find(library); it != loaded->end()) return it->second.get();
    // A failure returns before anything is stored, so a later call with the same path tries again.
    auto runtime = TRY(open_library(library));
    const Runtime* raw = runtime.get();
    loaded->emplace(library, std::move(runtime));
    return raw;
}

Result<SessionOptions> SessionOptions::create(const Runtime& runtime) {
    const auto& rt = runtime.impl();
    OrtSessionOptions* options = nullptr;
    // The SessionOptions object is built only after this succeeds, so it starts out owning a real
    // handle.
    TRY(rt.check(rt.table.get<api::CreateSessionOptionsFn>(api::CreateSessionOptions)(&options)));
    return SessionOptions(runtime, options);
}

Result<void> SessionOptions::set_intra_op_threads(int threads) {
    const auto& rt = m_runtime->impl();
    return rt.check(rt.table.get<api::SetIntraOpNumThreadsFn>(api::SetIntraOpNumThreads)(m_options, threads));
}

// The source is left with a null handle, which its destructor skips, so the handle is released
// once. The runtime pointer is simply copied because it is not owned.
SessionOptions::SessionOptions(SessionOptions&& other) noexcept
    : m_runtime(other.m_runtime), m_options(std::exchange(other.m_options, nullptr)) {}

SessionOptions::~SessionOptions() {
    if (m_options) m_runtime->impl().table.get<api::ReleaseSessionOptionsFn>(api::ReleaseSessionOptions)(m_options);
}

// Only the address and byte count of the values are kept, so their storage must outlive the run.
// The byte count is what Session::run checks against the shape: 5 values make 40 bytes, which fits
// a shape of {1, 5}.
TensorInput int64_tensor(const char* name, std::span<const std::int64_t> values, std::vector<std::int64_t> shape) {
    return {name, ElementType::Int64, std::move(shape), values.data(), values.size_bytes()};
}
TensorInput float_tensor(const char* name, std::span<const float> values, std::vector<std::int64_t> shape) {
    return {name, ElementType::Float, std::move(shape), values.data(), values.size_bytes()};
}
TensorInput bool_tensor(const char* name, std::span<const std::uint8_t> values, std::vector<std::int64_t> shape) {
    return {name, ElementType::Bool, std::move(shape), values.data(), values.size_bytes()};
}

Result<RunTerminator> RunTerminator::create(const Runtime& runtime) {
    const auto& rt = runtime.impl();
    OrtRunOptions* options = nullptr;
    TRY(rt.check(rt.table.get<api::CreateRunOptionsFn>(api::CreateRunOptions)(&options)));
    return RunTerminator(runtime, options);
}

// The run that was given these options stops and reports an error status, which Session::run
// returns as a failure. Nothing in this class clears the flag again, so use a fresh RunTerminator
// for the next run.
void RunTerminator::terminate() {
    const auto& rt = m_runtime->impl();
    // Setting a flag cannot fail in practice; a status is freed all the same.
    (void)rt.check(rt.table.get<api::RunOptionsSetTerminateFn>(api::RunOptionsSetTerminate)(m_options));
}

RunTerminator::RunTerminator(RunTerminator&& other) noexcept
    : m_runtime(other.m_runtime), m_options(std::exchange(other.m_options, nullptr)) {}

RunTerminator::~RunTerminator() {
    if (m_options) m_runtime->impl().table.get<api::ReleaseRunOptionsFn>(api::ReleaseRunOptions)(m_options);
}

// The session takes its runtime pointer from the options but keeps no reference to the options
// themselves, so they may be destroyed once this returns.
Result<Session> Session::open_file(const SessionOptions& options, const std::filesystem::path& model) {
    const auto& rt = options.m_runtime->impl();
    OrtSession* session = nullptr;
    TRY(rt.check(rt.table.get<api::CreateSessionFn>(api::CreateSession)(rt.env, model.c_str(), options.m_options,
                                                                         &session)));
    return Session(*options.m_runtime, session);
}

Result<Session> Session::open_bytes(const SessionOptions& options, std::span<const std::uint8_t> model) {
    const auto& rt = options.m_runtime->impl();
    OrtSession* session = nullptr;
    TRY(rt.check(rt.table.get<api::CreateSessionFromArrayFn>(api::CreateSessionFromArray)(
        rt.env, model.data(), model.size(), options.m_options, &session)));
    return Session(*options.m_runtime, session);
}

Session::Session(Session&& other) noexcept
    : m_runtime(other.m_runtime), m_session(std::exchange(other.m_session, nullptr)) {}

Session::~Session() {
    if (m_session) m_runtime->impl().table.get<api::ReleaseSessionFn>(api::ReleaseSession)(m_session);
}

namespace {

// Owns the values of one run so every return path frees them.
struct Values {
    const Runtime::Impl& rt;
    // Entries may be null: output slots start that way and stay so if the run fails before filling
    // them. The destructor passes over those.
    std::vector<OrtValue*> items;
    ~Values() {
        for (OrtValue* v : items)
            if (v) rt.table.get<api::ReleaseValueFn>(api::ReleaseValue)(v);
    }
};

std::size_t element_size(ElementType type) {
    switch (type) {
        case ElementType::Float: return sizeof(float);
        case ElementType::Int64: return sizeof(std::int64_t);
        case ElementType::Bool: return 1;
    }
    // Reached only for a value outside the enumerators, which a cast could produce.
    return 1;
}

// Copies one output into plain vectors. The value stays owned by the caller's Values, so nothing
// in the result may point into it once the run's values are released.
Result<TensorOutput> read_output(const Runtime::Impl& rt, OrtValue* value, const char* name) {
    if (value == nullptr) return fail(std::string("The model gave no value for output ") + name);
    OrtTensorTypeAndShapeInfo* info = nullptr;
    TRY(rt.check(rt.table.get<api::GetTensorTypeAndShapeFn>(api::GetTensorTypeAndShape)(value, &info)));
    // The shape info is a separate object from the value and needs its own release. The guard
    // frees it on the early returns below as well as at the end.
    struct InfoGuard {
        const Runtime::Impl& rt;
        OrtTensorTypeAndShapeInfo* info;
        ~InfoGuard() { rt.table.get<api::ReleaseTensorTypeAndShapeInfoFn>(api::ReleaseTensorTypeAndShapeInfo)(info); }
    } guard{rt, info};

    // Read as a plain int because the library may report element types that ElementType does not
    // list. The enumerators carry the library's own numbers, which is why the switch can compare
    // against them directly.
    int type = 0;
    std::size_t rank = 0, count = 0;
    TRY(rt.check(rt.table.get<api::GetTensorElementTypeFn>(api::GetTensorElementType)(info, &type)));
    TRY(rt.check(rt.table.get<api::GetDimensionsCountFn>(api::GetDimensionsCount)(info, &rank)));
    TensorOutput out;
    // GetDimensions writes rank numbers into this buffer, so it must be sized first.
    out.shape.resize(rank);
    TRY(rt.check(rt.table.get<api::GetDimensionsFn>(api::GetDimensions)(info, out.shape.data(), rank)));
    TRY(rt.check(rt.table.get<api::GetTensorShapeElementCountFn>(api::GetTensorShapeElementCount)(info, &count)));
    void* data = nullptr;
    // For an empty tensor the data pointer stays null, and the assign calls below copy a
    // zero-length range.
    if (count > 0) TRY(rt.check(rt.table.get<api::GetTensorMutableDataFn>(api::GetTensorMutableData)(value, &data)));
    switch (type) {
        case static_cast<int>(ElementType::Float): {
            out.type = ElementType::Float;
            auto p = static_cast<const float*>(data);
            out.floats.assign(p, p + count);
            break;
        }
        case static_cast<int>(ElementType::Int64): {
            out.type = ElementType::Int64;
            auto p = static_cast<const std::int64_t*>(data);
            out.ints.assign(p, p + count);
            break;
        }
        case static_cast<int>(ElementType::Bool): {
            out.type = ElementType::Bool;
            auto p = static_cast<const std::uint8_t*>(data);
            out.bools.assign(p, p + count);
            break;
        }
        default:
            return fail(std::string("Output ") + name + " has element type " + std::to_string(type) +
                        ", which is not read here");
    }
    return out;
}

}  // namespace

// Inputs are checked and wrapped first, then the model runs, then the outputs are copied in name
// order. An error at any point returns without partial results, and the two Values objects free
// whatever had been created by then.
Result<std::vector<TensorOutput>> Session::run(std::span<const TensorInput> inputs,
                                               std::span<const char* const> output_names, RunTerminator* terminator) {
    const auto& rt = m_runtime->impl();
    // Declared before the loop so that when a later input is rejected, the values already made for
    // earlier ones are still released.
    Values in{rt, {}};
    std::vector<const char*> input_names;
    for (const TensorInput& input : inputs) {
        std::size_t elements = 1;
        // A negative dimension counts as 0, so such a shape matches only an empty buffer. An empty
        // shape means a scalar and leaves the count at 1.
        for (std::int64_t d : input.shape) elements *= d < 0 ? 0 : static_cast<std::size_t>(d);
        if (elements * element_size(input.type) != input.bytes)
            return fail(std::string("Input ") + input.name + " does not match its shape");
        OrtValue* value = nullptr;
        // The library wraps the caller's memory without copying it, which is why the buffer must
        // stay alive until the run ends. The const_cast is there because the C function takes a
        // non-const pointer for inputs and outputs alike.
        TRY(rt.check(rt.table.get<api::CreateTensorWithDataAsOrtValueFn>(api::CreateTensorWithDataAsOrtValue)(
            rt.cpu_memory, const_cast<void*>(input.data), input.bytes, input.shape.data(), input.shape.size(),
            static_cast<int>(input.type), &value)));
        // Values and names are pushed together so the same index in both arrays refers to the same
        // input, as Run expects.
        in.items.push_back(value);
        input_names.push_back(input.name);
    }
    // A null slot asks the library to allocate that output itself. The vector has one slot per
    // requested name and then owns what Run puts there.
    Values out{rt, std::vector<OrtValue*>(output_names.size(), nullptr)};
    TRY(rt.check(rt.table.get<api::RunFn>(api::Run)(m_session, terminator ? terminator->m_options : nullptr,
                                                     input_names.data(), in.items.data(), in.items.size(),
                                                     output_names.data(), output_names.size(), out.items.data())));
    std::vector<TensorOutput> results;
    results.reserve(output_names.size());
    for (std::size_t i = 0; i < output_names.size(); ++i)
        results.push_back(TRY(read_output(rt, out.items[i], output_names[i])));
    return results;
}

}  // namespace tts::ort
