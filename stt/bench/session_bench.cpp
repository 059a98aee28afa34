// Real-time factor of voice-activity detection plus the session over 60 s of speech-like audio,
// with the real Silero model and a recogniser that costs nothing (decoding is the model's own cost).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "stt/stt.h"
#include "testsupport/testsupport.h"

namespace {
// Ignores the samples, so a call costs the same however long the segment is.
struct FreeTranscriber : stt::Transcriber {
    std::string decode(std::span<const float>) override { return "words"; }
};
}  // namespace

int main() {
    testsupport::TempDir dir;
    auto raw = dir / "speech.f32";
    // Raw output has no header, so the file is nothing but 16 kHz mono 32-bit floats. The padding
    // leaves a second of silence where two copies of the clip meet.
    std::string make = "espeak-ng --stdout 'The cell wall protects the plant cell. Energy flows through the leaf.' | "
                       "sox -t wav - -r 16000 -c 1 -e floating-point -b 32 -t raw '" + raw.string() + "' pad 0.5 0.5";
    if (std::system(make.c_str()) != 0) return 1;
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Whole floats only; a trailing partial sample would be dropped by the division.
    std::vector<float> clip(bytes.size() / sizeof(float));
    std::memcpy(clip.data(), bytes.data(), clip.size() * sizeof(float));
    std::vector<float> audio;
    while (audio.size() < 60 * 16000) audio.insert(audio.end(), clip.begin(), clip.end());
    // Cuts the last copy to leave exactly 960,000 samples, which is 600 chunks of 1,600, so every
    // subspan below is full.
    audio.resize(60 * 16000);

    auto session = stt::open_speech_session(std::make_shared<FreeTranscriber>(), {SILERO_VAD_MODEL, 0.35f});
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().render().c_str());
        return 1;
    }
    // The clock starts after the session is open, which keeps model loading out of the figure.
    auto start = std::chrono::steady_clock::now();
    // Feeds a tenth of a second at a time, as live audio would arrive.
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
        (void)stt::partial_transcript(*session, std::span(audio).subspan(at, 1600));
    }
    // Finishing consumes the session and is part of the measured time.
    auto result = stt::finish_utterance(std::move(*session));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A factor below 1 is faster than real time: 0.6 s of work gives 0.0100.
    std::printf("60 s of audio: %.3f s, real-time factor %.4f (%llu segment decodes)\n", seconds, seconds / 60.0,
                static_cast<unsigned long long>(result.segment_decodes));
    return 0;
}
