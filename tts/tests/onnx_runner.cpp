/*
 * Opens a model held in memory and runs it on one sequence, sent as a batch of one, returning the
 * shape and values of its "best" output. A failure at any step is passed to the caller by TRY.
 */
#include "tts/tests/onnx_runner.h"

namespace tts::testing {

base::Result<OnnxRunner> OnnxRunner::open(const std::string& library, std::span<const std::byte> model) {
    const ort::Runtime* runtime = TRY(ort::Runtime::load(library));
    auto options = TRY(ort::SessionOptions::create(*runtime));
    TRY(options.set_intra_op_threads(1));
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(model.data()), model.size());
    return OnnxRunner(TRY(ort::Session::open_bytes(options, bytes)));
}

base::Result<OnnxRunner::Output> OnnxRunner::run(const std::vector<std::int64_t>& ids,
                                                 const std::vector<bool>& padding) {
    const auto n = static_cast<std::int64_t>(ids.size());
    std::vector<std::uint8_t> pad(ids.size(), 0);
    // Copies packed vector<bool> bits into the bytes the tensor needs. Missing entries count as
    // unpadded and surplus ones are ignored: {true} with three ids gives 1, 0, 0.
    for (std::size_t i = 0; i < padding.size() && i < pad.size(); ++i) pad[i] = padding[i] ? 1 : 0;
    const ort::TensorInput inputs[] = {ort::int64_tensor("chars", ids, {1, n}), ort::bool_tensor("pad", pad, {1, n})};
    const char* const outputs[] = {"best"};
    auto result = TRY(m_session.run(inputs, outputs));
    return Output{std::move(result[0].shape), std::move(result[0].ints)};
}

}  // namespace tts::testing
