#include "tts/onnx_runtime.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testsupport/testsupport.h"
#include "tts/tests/stand_in_models.h"

namespace tts::ort {
namespace {

const Runtime& runtime() {
    auto loaded = Runtime::load(testing::ort_library_path());
    if (!loaded) ADD_FAILURE() << loaded.error().render();
    // The result holds a pointer, so the reference names the Runtime itself and not the local
    // variable.
    return **loaded;
}

base::Result<std::vector<TensorOutput>> run_voice(Session& session, std::vector<std::int64_t> ids, float speed,
                                            std::int64_t voice, RunTerminator* terminator = nullptr) {
    // Speed and voice are one-element tensors, so each scalar gets a named vector that lives
    // through the run below. The ids form a single row, and a null terminator means the run cannot
    // be stopped through one.
    std::vector<float> speeds{speed};
    std::vector<std::int64_t> voices{voice};
    std::vector<TensorInput> inputs{
        int64_tensor("input_ids", ids, {1, static_cast<std::int64_t>(ids.size())}),
        float_tensor("speed", speeds, {1}),
        int64_tensor("voice", voices, {1}),
    };
    const char* outputs[] = {"waveform"};
    return session.run(inputs, outputs, terminator);
}

TEST(OnnxRuntime, LoadsTheVendoredLibraryOnceAndReportsItsVersion) {
    const Runtime& first = runtime();
    // Pins the exact library version, so replacing the vendored library means changing this line
    // too.
    EXPECT_EQ(first.version(), "1.24.3");
    auto again = Runtime::load(testing::ort_library_path());
    ASSERT_TRUE(again);
    // Comparing addresses shows that a second load of the same path returns the existing Runtime
    // and not an equal copy.
    EXPECT_EQ(*again, &first);
}

TEST(OnnxRuntime, MissingLibraryIsAClearError) {
    auto loaded = Runtime::load("/nonexistent/libonnxruntime.so.1");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "Could not load the ONNX Runtime library from /nonexistent/libonnxruntime.so.1");
    // The message only names the path; the underlying reason is kept in the causes.
    EXPECT_FALSE(loaded.error().causes.empty());
    auto unset = Runtime::load("");
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().message, "The ONNX Runtime library path is not set");
}

TEST(OnnxRuntime, RunsTheVoiceStandInFromFileWithInt64AndFloatTensors) {
    testsupport::TempDir dir;
    auto path = dir.path() / "voice.onnx";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // open_file reads the path. Binary mode keeps the model bytes free of newline translation.
    std::ofstream(path, std::ios::binary) << testing::make_voice_stand_in();
    auto options = SessionOptions::create(runtime());
    ASSERT_TRUE(options);
    ASSERT_TRUE(options->set_intra_op_threads(2));
    auto session = Session::open_file(*options, path);
    ASSERT_TRUE(session) << session.error().render();

    // Three ids at 100 samples each give the 300 samples expected below.
    auto out = run_voice(*session, {0, 10, 0}, 2.0f, 3);
    ASSERT_TRUE(out) << out.error().render();
    ASSERT_EQ(out->size(), 1u);
    const TensorOutput& wave = (*out)[0];
    EXPECT_EQ(wave.type, ElementType::Float);
    EXPECT_EQ(wave.shape, (std::vector<std::int64_t>{1, 3 * testing::voice_samples_per_id}));
    ASSERT_EQ(wave.floats.size(), 300u);
    // Tile repeats the whole row: 0, 10, 0, 0, 10, 0, ...
    EXPECT_FLOAT_EQ(wave.floats[0], 0.003f);
    EXPECT_FLOAT_EQ(wave.floats[1], 0.023f);
    // Index 299 is 2 modulo 3, so it falls on the third id, 0, and has the same value as the first
    // sample.
    EXPECT_FLOAT_EQ(wave.floats[299], 0.003f);
}

TEST(OnnxRuntime, RunsThePronunciationStandInFromBytesWithBoolTensors) {
    auto options = SessionOptions::create(runtime());
    ASSERT_TRUE(options);
    ASSERT_TRUE(options->set_intra_op_threads(1));
    auto bytes = testing::as_bytes(testing::make_pronunciation_stand_in());
    auto session = Session::open_bytes(*options, bytes);
    ASSERT_TRUE(session) << session.error().render();
    std::vector<std::int64_t> chars{4, 9};
    // Bool tensors are passed as one byte per element, because vector<bool> packs its bits and has
    // no plain array to hand over.
    std::vector<std::uint8_t> pad{0, 1};
    std::vector<TensorInput> inputs{int64_tensor("chars", chars, {1, 2}), bool_tensor("pad", pad, {1, 2})};
    const char* names[] = {"best"};
    auto out = session->run(inputs, names);
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ((*out)[0].type, ElementType::Int64);
    EXPECT_EQ((*out)[0].shape, (std::vector<std::int64_t>{1, 6}));
    // Each character yields three values. The unpadded 4 comes back as 4 and the padded 9 as 10,
    // so a pad tensor that was lost or misread would show up here.
    EXPECT_EQ((*out)[0].ints, (std::vector<std::int64_t>{4, 4, 4, 10, 10, 10}));
}

TEST(OnnxRuntime, RuntimeErrorsCarryTheRuntimesText) {
    auto options = SessionOptions::create(runtime());
    ASSERT_TRUE(options);
    std::vector<std::uint8_t> junk{1, 2, 3, 4};
    auto bad = Session::open_bytes(*options, junk);
    ASSERT_FALSE(bad);
    // The wording belongs to the runtime, so the test asks only for some text; the checks after it
    // look for just the name that must appear.
    EXPECT_FALSE(bad.error().message.empty());

    auto missing = Session::open_file(*options, "/nonexistent/model.onnx");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("model.onnx"), std::string::npos) << missing.error().message;

    auto bytes = testing::as_bytes(testing::make_voice_stand_in());
    auto session = Session::open_bytes(*options, bytes);
    ASSERT_TRUE(session);
    std::vector<std::int64_t> ids{1, 2};
    std::vector<TensorInput> wrong{int64_tensor("not_an_input", ids, {1, 2})};
    const char* names[] = {"waveform"};
    auto run = session->run(wrong, names);
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().message.find("not_an_input"), std::string::npos) << run.error().message;

    // Two ids under a shape that claims three elements. The whole message is compared here, unlike
    // the runtime's own texts above.
    std::vector<TensorInput> mismatched{int64_tensor("input_ids", ids, {1, 3})};
    auto shape = session->run(mismatched, names);
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error().message, "Input input_ids does not match its shape");
}

TEST(OnnxRuntime, ARaisedTerminateFlagEndsTheRun) {
    auto options = SessionOptions::create(runtime());
    ASSERT_TRUE(options);
    auto bytes = testing::as_bytes(testing::make_voice_stand_in());
    auto session = Session::open_bytes(*options, bytes);
    ASSERT_TRUE(session);
    auto terminator = RunTerminator::create(runtime());
    ASSERT_TRUE(terminator);
    // The same terminator first lets a run finish, which ties the later failure to the raised flag
    // and not to the session or the inputs.
    ASSERT_TRUE(run_voice(*session, {0, 1, 0}, 1.0f, 0, &*terminator));
    terminator->terminate();
    // The flag was raised before this run began and still ends it, so it acts as a lasting state
    // and not only on a run in progress.
    auto stopped = run_voice(*session, {0, 1, 0}, 1.0f, 0, &*terminator);
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().message.find("terminate"), std::string::npos) << stopped.error().message;
}

}  // namespace
}  // namespace tts::ort
