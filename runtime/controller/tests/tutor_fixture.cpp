/*
 * Supplies the tutor tests with scripted model replies and a running voice, and reads back what a
 * turn sent. The rig opens an output on the manual host, points a model client at the loopback
 * server and bundles both with a fake engine into one voice context. Only then does it start the
 * pump thread that keeps the output playing. Request bodies are parsed again from the server's
 * record on each call.
 */
#include "runtime/controller/tests/tutor_fixture.h"

#include <stdexcept>

namespace tutor_test {

std::string delta_event(const std::string& text) {
    return nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump();
}

testsupport::HttpReply streamed_reply(const std::vector<std::string>& deltas, std::chrono::milliseconds gap) {
    std::vector<std::string> events;
    for (const auto& d : deltas) events.push_back(delta_event(d));
    events.push_back("[DONE]");
    return testsupport::HttpReply::sse(events, gap);
}

testsupport::HttpReply broken_reply(const std::vector<std::string>& deltas) {
    std::vector<std::string> events;
    for (const auto& d : deltas) events.push_back(delta_event(d));
    auto reply = testsupport::HttpReply::sse(events);
    reply.drop_after_chunks = true;
    return reply;
}

// The loop reads m_stop as soon as the thread starts, so m_stop must stay declared before
// m_thread. The lambda keeps its own share of the host.
OutputPump::OutputPump(std::shared_ptr<audio::ManualAudioHost> host)
    : m_thread([this, host = std::move(host)] {
          std::vector<float> buffer(2 * 480);
          while (!m_stop.load()) {
              host->render(buffer);
              std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
      }) {}

// The flag must be set before the join, or the loop would not end and the join would wait forever.
OutputPump::~OutputPump() {
    m_stop.store(true);
    m_thread.join();
}

TutorRig::TutorRig()
    : host(std::make_shared<audio::ManualAudioHost>(audio::ManualDevice{}, audio::ManualDevice{})),
      model(std::make_shared<tts::testing::RecordingVoiceModel::Shared>()) {
    auto opened = audio::open_audio_output(*host);
    if (!opened) throw std::runtime_error(opened.error().render());
    output = *opened;
    auto client = llm::new_llm_client({.base_url = chat.base_url() + "/v1", .access_token = "token", .model = "m"});
    voice = std::make_shared<live::VoiceContext>(
        live::VoiceContext{tts::testing::make_fake_engine(model), output, std::move(client)});
    pump = std::make_unique<OutputPump>(host);
}

// Playback stops before the server does. Members are destroyed after this body, so both are still
// whole here.
TutorRig::~TutorRig() {
    pump.reset();
    chat.stop();
}

std::vector<nlohmann::json> TutorRig::request_bodies() const {
    std::vector<nlohmann::json> bodies;
    for (const auto& request : chat.requests()) bodies.push_back(nlohmann::json::parse(request.body));
    return bodies;
}

std::string TutorRig::system_text(std::size_t index) const {
    return request_bodies().at(index).at("messages").at(0).at("content").get<std::string>();
}

std::string TutorRig::user_text(std::size_t index) const {
    return request_bodies().at(index).at("messages").at(1).at("content").get<std::string>();
}

std::vector<std::string> drain(live::WorkerReceiver& receiver) {
    std::vector<std::string> out;
    while (auto message = receiver.try_recv()) out.push_back(live::describe(*message));
    return out;
}

// A sender still held by the caller keeps this waiting, so drop it first.
std::vector<std::string> drain_to_end(live::WorkerReceiver& receiver) {
    std::vector<std::string> out;
    while (auto message = receiver.recv()) out.push_back(live::describe(*message));
    return out;
}

}  // namespace tutor_test
