// stand_in_narration.h: a narration context for tests of the document commands until the runtime's
// own narration operations are wired in. It asks a real chat-completions endpoint (a loopback server
// in tests) through llm::complete_chat with the reply formats the real operations ask for (an array
// of {"kind","title","page"} for outlines, an array of strings for key points) and follows their
// rules in a reduced form: the outline waits for "ai_outline_pending_v1_{id}", refuses mostly
// garbled books and sends one excerpt; page recognition runs the bundled OCR with the Hindi hint
// on legacy-font pages and writes by compare-and-set; key points are cached per range and language.
// Thread-safe: no state besides the shared client and a call counter.
#pragma once

#include <atomic>
#include <memory>

#include "app/narration_port.h"
#include "llm/llm.h"

namespace app {

class StandInNarration final : public NarrationPort {
public:
    explicit StandInNarration(std::shared_ptr<llm::LlmClient> client) : m_client(std::move(client)) {}

    base::Result<bool> infer_outline(store::LibraryDb& db, std::int64_t book_id) override;
    base::Result<void> recognize_hindi_page(store::LibraryDb& db, std::int64_t book_id, store::BookPage& page) override;
    base::Result<std::vector<std::string>> generate_lesson_key_points(store::LibraryDb& db, std::int64_t book_id,
                                                                      std::int64_t first_page,
                                                                      std::int64_t last_page) override;

    // How often recognize_hindi_page was called, whatever it answered.
    int hindi_pages_asked() const { return m_hindi_pages_asked.load(); }

private:
    std::shared_ptr<llm::LlmClient> m_client;
    std::atomic<int> m_hindi_pages_asked{0};
};

}  // namespace app
