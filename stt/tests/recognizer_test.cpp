/*
 * Checks that setup failures come back as error results with exact messages, and that the linked
 * library passes the version check. The failure tests use temporary folders with absent or dummy
 * files, so they need no real model.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fake_transcriber.h"
#include "testsupport/testsupport.h"

TEST(Recognizer, LibraryVersionMatchesOurDeclarations) { EXPECT_TRUE(stt::check_speech_library()); }

TEST(Recognizer, FirstMissingModelFileIsNamed) {
    testsupport::TempDir dir;
    auto whisper = stt::create_whisper_recognizer(dir.path(), 4);
    ASSERT_FALSE(whisper);
    EXPECT_EQ(whisper.error().message, "missing model file: " + (dir / "small-encoder.int8.onnx").string());

    // With the first two Moonshine files present, the third must be named, although later ones are
    // missing too.
    testsupport::write_text_file(dir / "preprocess.onnx", "x");
    testsupport::write_text_file(dir / "encode.int8.onnx", "x");
    auto moonshine = stt::create_moonshine_recognizer(dir.path(), 4);
    ASSERT_FALSE(moonshine);
    EXPECT_EQ(moonshine.error().message, "missing model file: " + (dir / "uncached_decode.int8.onnx").string());
}

TEST(Recognizer, BadDetectorConfigurationIsOurErrorNotACrash) {
    testsupport::TempDir dir;
    // A fake recogniser is enough, because opening a session decodes nothing.
    auto session = stt::open_speech_session(std::make_shared<FakeTranscriber>(), {dir / "no-such-model.onnx", 0.35f});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message, "failed to create Silero VAD");
}

TEST(Recognizer, UnreadableModelFilesAreOurErrorNotACrash) {
    // The files exist, so our own check passes; the library must refuse them without reading past
    // the configuration record (AddressSanitizer watches that).
    testsupport::TempDir dir;
    for (const char* name : {"small-encoder.int8.onnx", "small-decoder.int8.onnx", "small-tokens.txt"})
        testsupport::write_text_file(dir / name, "");
    auto whisper = stt::create_whisper_recognizer(dir.path(), 1);
    ASSERT_FALSE(whisper);
    // A message other than "missing model file" shows that the failure came after the file check.
    EXPECT_EQ(whisper.error().message, "failed to create multilingual Whisper recognizer");
}
