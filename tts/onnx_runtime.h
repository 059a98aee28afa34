// onnx_runtime.h: a small C++ face on the ONNX Runtime library, loaded at run time from a path the
// caller gives (never from an environment variable written by this process).
// Thread contract: a loaded Runtime lives until the process ends and may be used from any thread. A
// Session may be run from one thread at a time (callers hold their own lock); terminate() on a
// RunTerminator may be called from any thread while a run is in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;

namespace tts::ort {

enum class ElementType : int { Float = 1, Int64 = 7, Bool = 9 };

class Runtime {
public:
    // Loads the library once per path and keeps it for the life of the process; later calls with the
    // same path answer the same Runtime. Refuses a library older than 1.17.
    static base::Result<const Runtime*> load(const std::filesystem::path& library);

    const std::string& version() const { return m_version; }

    struct Impl;
    const Impl& impl() const { return *m_impl; }

    explicit Runtime(std::unique_ptr<Impl> impl, std::string version);
    ~Runtime();

private:
    std::unique_ptr<Impl> m_impl;
    std::string m_version;
};

class SessionOptions {
public:
    static base::Result<SessionOptions> create(const Runtime& runtime);
    base::Result<void> set_intra_op_threads(int threads);

    SessionOptions(SessionOptions&& other) noexcept;
    SessionOptions& operator=(SessionOptions&&) = delete;
    ~SessionOptions();

private:
    friend class Session;
    SessionOptions(const Runtime& runtime, OrtSessionOptions* options) : m_runtime(&runtime), m_options(options) {}
    const Runtime* m_runtime;
    OrtSessionOptions* m_options;
};

// One named input. The data is borrowed for the length of the run.
struct TensorInput {
    const char* name;
    ElementType type;
    std::vector<std::int64_t> shape;
    const void* data;
    std::size_t bytes;
};
TensorInput int64_tensor(const char* name, std::span<const std::int64_t> values, std::vector<std::int64_t> shape);
TensorInput float_tensor(const char* name, std::span<const float> values, std::vector<std::int64_t> shape);
// Bools are one byte each, as the runtime stores them.
TensorInput bool_tensor(const char* name, std::span<const std::uint8_t> values, std::vector<std::int64_t> shape);

// One output, copied out of the runtime's buffer as a flat array in storage order.
struct TensorOutput {
    ElementType type = ElementType::Float;
    std::vector<std::int64_t> shape;
    std::vector<float> floats;        // when type is Float
    std::vector<std::int64_t> ints;   // when type is Int64
    std::vector<std::uint8_t> bools;  // when type is Bool
};

// Lets another thread end a run early; a terminated run fails with the runtime's own text.
class RunTerminator {
public:
    static base::Result<RunTerminator> create(const Runtime& runtime);
    void terminate();

    RunTerminator(RunTerminator&& other) noexcept;
    RunTerminator& operator=(RunTerminator&&) = delete;
    ~RunTerminator();

private:
    friend class Session;
    RunTerminator(const Runtime& runtime, OrtRunOptions* options) : m_runtime(&runtime), m_options(options) {}
    const Runtime* m_runtime;
    OrtRunOptions* m_options;
};

class Session {
public:
    static base::Result<Session> open_file(const SessionOptions& options, const std::filesystem::path& model);
    static base::Result<Session> open_bytes(const SessionOptions& options, std::span<const std::uint8_t> model);

    // Outputs come back in the order of `output_names`. Only float, int64 and bool outputs are read.
    base::Result<std::vector<TensorOutput>> run(std::span<const TensorInput> inputs,
                                                std::span<const char* const> output_names,
                                                RunTerminator* terminator = nullptr);

    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;
    ~Session();

private:
    Session(const Runtime& runtime, OrtSession* session) : m_runtime(&runtime), m_session(session) {}
    const Runtime* m_runtime;
    OrtSession* m_session;
};

}  // namespace tts::ort
