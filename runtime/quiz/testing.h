// testing.h: for tests of the practice prompts (test code only, linked with testsupport): a loopback
// chat-completions endpoint whose replies a test writes from each request's messages, a client pointed
// at it, and quiz questions and pages to answer with.
#pragma once

#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/records/records.h"
#include "base/json.h"
#include "llm/llm.h"
#include "store/store.h"
#include "testsupport/testsupport.h"

namespace quiz::testing {

// One request as the model received it.
struct SentRequest {
    std::string system;
    std::string user;
    double temperature = 0;
    std::uint64_t token_limit = 0;
};

// The replies a test writes: called once per request, in order, with the request's index.
using ReplyWriter = std::function<std::string(std::size_t index, const SentRequest& request)>;

class ChatStub {
public:
    ChatStub() {
        m_server.route("POST", "/v1/chat/completions", [this](const testsupport::HttpRequest& http) {
            const auto body = nlohmann::json::parse(http.body);
            SentRequest request{body["messages"][0]["content"], body["messages"][1]["content"],
                                body["temperature"].get<double>(), body["max_completion_tokens"].get<std::uint64_t>()};
            std::size_t index = 0;
            ReplyWriter writer;
            {
                std::lock_guard lock(m_mutex);
                index = m_sent.size();
                m_sent.push_back(request);
                writer = m_writer;
            }
            if (!writer) return testsupport::HttpReply::text(500, "no reply scripted");
            const std::string content = writer(index, request);
            const std::string event =
                nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", content}}}}}}}.dump();
            return testsupport::HttpReply::sse({event, "[DONE]"});
        });
        client = llm::new_llm_client({.base_url = m_server.base_url() + "/v1/",
                                      .access_token = "sk-test",
                                      .model = "gpt-4.1",
                                      .reasoning_effort = "none"});
    }

    void reply_with(ReplyWriter writer) {
        std::lock_guard lock(m_mutex);
        m_writer = std::move(writer);
    }
    void reply_always(std::string content) {
        reply_with([content](std::size_t, const SentRequest&) { return content; });
    }
    std::vector<SentRequest> sent() const {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<SentRequest> m_sent;  // guarded by m_mutex
    ReplyWriter m_writer;             // guarded by m_mutex
    // Stopped first, before what its handler uses goes.
    testsupport::LoopbackServer m_server;

public:
    std::shared_ptr<llm::LlmClient> client;
};

// The page numbers a request's excerpt block names, in order.
inline std::vector<std::int64_t> sampled_pages(const std::string& user) {
    std::vector<std::int64_t> pages;
    static const std::regex page_line(R"(\n\[Page (-?\d+)\]\n)");
    for (auto it = std::sregex_iterator(user.begin(), user.end(), page_line); it != std::sregex_iterator(); ++it)
        pages.push_back(std::stoll((*it)[1]));
    return pages;
}

// How many questions a request's system message asks for.
inline std::size_t asked_count(const std::string& system) {
    static const std::regex asked(R"(^Create exactly (\d+) study questions)");
    std::smatch match;
    return std::regex_search(system, match, asked) ? std::stoul(match[1]) : 0;
}

// `count` sound multiple-choice questions drawn from `page`, numbered from `first`.
inline std::vector<app::QuizQuestion> sound_questions(std::size_t count, std::int64_t page, std::size_t first = 1,
                                                      std::size_t choices = 4) {
    std::vector<app::QuizQuestion> questions;
    for (std::size_t i = 0; i < count; ++i) {
        app::QuizQuestion q{"Question " + std::to_string(first + i) + "?", {}, i % choices, "Because.", page};
        for (std::size_t c = 0; c < choices; ++c) q.choices.push_back("Choice " + std::to_string(c));
        questions.push_back(std::move(q));
    }
    return questions;
}

// A writer that answers each request with as many sound questions as it asks for, from its first
// sampled page, numbered on from the questions already answered.
inline ReplyWriter sound_replies(std::size_t choices = 4) {
    auto answered = std::make_shared<std::size_t>(0);
    return [answered, choices](std::size_t, const SentRequest& request) {
        const std::size_t count = asked_count(request.system);
        const auto pages = sampled_pages(request.user);
        auto questions = sound_questions(count, pages.empty() ? 0 : pages.front(), *answered + 1, choices);
        *answered += count;
        return base::json::to_json(questions);
    };
}

inline store::BookPage page(std::int64_t number, std::string text) { return {1000 + number, number, std::move(text)}; }

// A readable page: enough letters, naming its number.
inline store::BookPage readable_page(std::int64_t number) {
    return page(number, "Page " + std::to_string(number) + " explains how cells divide and grow in healthy living tissue.");
}

}  // namespace quiz::testing
