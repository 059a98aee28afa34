// The tutor turn and its watchdog: what the turn asks the model (read at the loopback server), what
// it reports on the worker channel, and the watchdog's one report, on an injected clock.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/controller/detail/runtime.h"
#include "runtime/controller/tests/tutor_fixture.h"
#include "runtime/controller/tutor.h"
#include "runtime/controller/tutor_testing.h"

namespace tutor_test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t turn = 9;
constexpr std::uint64_t generation = 3;
const std::string answer_sentence = "Cells are tiny living units.";
// The object that a streamed answer carries after its @@DIAGRAM marker.
const std::string valid_object = R"({"t":"eq","tex":"E = mc^2"})";

// The expected texts are written for book 1, generation 3 and turn 9. Tests whose library hands
// out the book id pass them through for_book first.
std::string event_text(const std::string& name) { return "Event(1, 3, " + name + "(9))"; }
std::string error_text(std::string_view text) { return "BookUi(1, {\"Error\":\"" + std::string(text) + "\"})"; }
std::string answer_text(std::string_view text) { return "AnswerText(\"" + std::string(text) + "\", 1, 3, 9)"; }

// A turn's surroundings: the rig, a library with one book, the worker channel, the done signal and
// the recent exchanges. The endpoint answers by the request's token limit: 8 the note check, 900 an
// inventory request, anything else the answer.
struct TurnRig : TutorRig {
    // Setup failures throw because gtest's ASSERT macros cannot be used in a constructor. The rig
    // keeps a worker sender of its own, so the channel stays open until a test clears `worker`.
    TurnRig() {
        auto db = store::open_library_db(library_file());
        if (!db) throw std::runtime_error(db.error().render());
        testsupport::write_text_file(dir / "book.txt", "Cells");
        auto id = store::import_book(*db, "Biology", (dir / "book.txt").string(), "txt", {"Cells divide."}, {});
        if (!id) throw std::runtime_error(id.error().render());
        book = *id;
        auto [s, r] = base::make_channel<live::WorkerMessage>();
        worker = std::move(s);
        messages = std::move(r);
        chat.route("POST", "/v1/chat/completions", [this](const testsupport::HttpRequest& request) {
            const auto body = nlohmann::json::parse(request.body);
            const auto tokens = body["max_completion_tokens"].get<int>();
            // The handler runs while the server takes requests, so the reply members are read and
            // the inventory queue is popped under the mutex.
            std::lock_guard lock(mutex);
            if (tokens == 8) return note_reply;
            if (tokens == 900) {
                // An empty queue answers 400, so a turn that asks for more excerpts than the test
                // scripted sees a failed request. The note and answer replies are not used up and
                // serve any number of turns.
                if (inventory_replies.empty()) return testsupport::HttpReply::text(400, "no more");
                auto reply = inventory_replies.front();
                inventory_replies.pop_front();
                return reply;
            }
            return answer_reply;
        });
    }

    std::filesystem::path library_file() const { return dir.path() / "study.sqlite3"; }

    // Each call makes a new done channel and a new cancel flag and stores the test's ends in
    // `done` and `cancel`, replacing those of the job before. Call it before handing either to a
    // watchdog. The history is shared by all jobs of one rig, so exchanges add up from turn to
    // turn.
    controller::TutorTurnJob job(std::string question) {
        controller::TutorTurnJob job;
        auto [done_sender, done_receiver] = base::make_channel<controller::TurnDone>();
        job.done = std::move(done_sender);
        done = std::move(done_receiver);
        job.worker = worker;
        job.question = std::move(question);
        job.system_prompt = "Tutor rules.";
        job.library_path = library_file();
        job.user_message = "The learner asks.";
        job.anchor = "Cells divide.";
        job.voice = voice;
        job.cancel = cancel = live::new_cancel_flag();
        job.recent_exchanges = history;
        job.book_id = book;
        job.generation = generation;
        job.turn = turn;
        job.page = 1;
        return job;
    }

    // Runs the turn on this thread, then answers what it sent.
    std::vector<std::string> run(controller::TutorTurnJob job) {
        // The task has returned before the channel is read, so a drain that does not wait is
        // enough. drain_to_end would hang here, because the rig still holds a sender.
        controller::tutor_turn_task(std::move(job));
        return drain(messages);
    }

    // One turn can send several kinds of request; the token limit tells them apart: 8 for the note
    // check, 900 for an inventory excerpt and 400 for the answer.
    std::vector<nlohmann::json> bodies_with_tokens(int tokens) const {
        std::vector<nlohmann::json> out;
        for (auto& body : request_bodies())
            if (body["max_completion_tokens"] == tokens) out.push_back(body);
        return out;
    }

    std::int64_t book = 0;
    live::WorkerSender worker;
    live::WorkerReceiver messages;
    base::Receiver<controller::TurnDone> done;
    live::CancelFlag cancel;
    std::shared_ptr<controller::detail::TutorHistory> history = std::make_shared<controller::detail::TutorHistory>();

    std::mutex mutex;
    testsupport::HttpReply note_reply = streamed_reply({"ANSWER"});           // guarded by mutex
    std::deque<testsupport::HttpReply> inventory_replies;                     // guarded by mutex
    testsupport::HttpReply answer_reply = streamed_reply({answer_sentence});  // guarded by mutex
};

// ---- The watchdog ----------------------------------------------------------------------------------

struct WatchdogRun {
    std::shared_ptr<ManualTurnClock> clock = std::make_shared<ManualTurnClock>();
    base::Sender<controller::TurnDone> done;
    live::WorkerReceiver messages;
    live::CancelFlag cancel = live::new_cancel_flag();
    std::thread thread;

    // The watchdog gets the one worker sender, while the test keeps the done sender, the cancel
    // flag and the clock to steer it with. The book id is 1, so event_text and error_text match
    // here without for_book. The thread starts last, when all it shares has been set up.
    explicit WatchdogRun(std::chrono::seconds limit) {
        auto [done_sender, done_receiver] = base::make_channel<controller::TurnDone>();
        done = std::move(done_sender);
        auto [worker, receiver] = base::make_channel<live::WorkerMessage>();
        messages = std::move(receiver);
        controller::WatchdogJob job{
            std::move(done_receiver), std::move(worker), cancel, limit, 1, generation, turn, clock};
        thread = std::thread(controller::watch_tutor_turn_task, std::move(job));
    }
    // Something must already have ended the wait, be it a signal or a moved clock, or the join
    // blocks. Each test has to get here, since destroying a thread that was not joined ends the
    // program.
    std::vector<std::string> finish() {
        thread.join();
        return drain(messages);
    }
};

TEST(Watchdog, WaitsThirtySecondsAndThirtyMoreForEachInventoryExcerpt) {
    EXPECT_EQ(controller::tutor_turn_time_limit(0), 30s);
    // The limit is 30 s plus 30 s per excerpt: two excerpts give 30 + 60 = 90.
    EXPECT_EQ(controller::tutor_turn_time_limit(2), 90s);
    EXPECT_EQ(controller::tutor_turn_time_limit(3), 120s);
    EXPECT_GT(controller::tutor_turn_time_limit(SIZE_MAX), 120s);  // saturates instead of wrapping
}

TEST(Watchdog, ADoneSignalAtTwentyNineSecondsCancelsNothing) {
    WatchdogRun run(30s);
    // The clock notes its start when the wait begins. An advance made before that would be part of
    // the start and would not count as elapsed time, so the test waits for the first wait before
    // moving the clock.
    ASSERT_TRUE(run.clock->wait_for_waits(1));
    run.clock->advance(29s);
    ASSERT_TRUE(run.done.send({}));
    EXPECT_EQ(run.finish(), std::vector<std::string>{});
    EXPECT_FALSE(run.cancel->load());
}

TEST(Watchdog, ATimeOutCancelsTheTurnAndReportsItOnce) {
    WatchdogRun run(90s);
    ASSERT_TRUE(run.clock->wait_for_waits(1));
    // 60 s is short of the 90 s limit. The second step brings the total to exactly 90, which
    // already counts as timed out.
    run.clock->advance(60s);
    run.clock->advance(30s);
    EXPECT_EQ(run.finish(),
              (std::vector<std::string>{error_text(controller::tutor_timeout_text), event_text("AnswerAborted")}));
    EXPECT_TRUE(run.cancel->load());
    // A single entry shows that the watchdog waited once for the whole limit and did not start
    // again after the first advance.
    EXPECT_EQ(run.clock->limits(), std::vector<std::chrono::seconds>{90s});
}

TEST(Watchdog, StaysSilentWhenTheTurnWasAlreadyCancelled) {
    WatchdogRun run(30s);
    // The flag is set while the clock stands still, so it is in place before the time-out can
    // happen. The wait still runs to its limit, but the watchdog then finds the turn cancelled and
    // reports nothing.
    run.cancel->store(true);
    ASSERT_TRUE(run.clock->wait_for_waits(1));
    run.clock->advance(30s);
    EXPECT_EQ(run.finish(), std::vector<std::string>{});
}

TEST(Watchdog, ATurnThreadThatDiesIsReportedExactlyOnce) {
    TurnRig rig;
    // This call fills rig.done and rig.cancel, which the watchdog takes next, so the order
    // matters.
    auto job = rig.job("What are cells?");
    controller::WatchdogJob watchdog{std::move(rig.done),
                                     rig.worker,
                                     rig.cancel,
                                     30s,
                                     rig.book,
                                     generation,
                                     turn,
                                     std::make_shared<ManualTurnClock>()};
    std::thread watching(controller::watch_tutor_turn_task, std::move(watchdog));
    // The task must not let the exception out, since one that leaves a std::thread ends the
    // program. What the watchdog notices is the done channel closing without a signal, when the
    // job and its sender are gone.
    std::thread turning(controller::testing::tutor_turn_task_with, std::move(job),
                        [](const live::VoiceContext&, controller::LiveAnswerRequest) -> controller::LiveAnswerOutcome {
                            throw std::runtime_error("turn crashed");
                        });
    turning.join();
    watching.join();  // the clock never moves: only the dropped signal can end the wait
    // The rig's own sender is the last one left after both joins. Without dropping it drain_to_end
    // would not return.
    rig.worker = {};
    EXPECT_EQ(drain_to_end(rig.messages),
              (std::vector<std::string>{"BookUi(" + std::to_string(rig.book) + ", {\"Error\":\"" +
                                            std::string(controller::tutor_timeout_text) + "\"})",
                                        "Event(" + std::to_string(rig.book) + ", 3, AnswerAborted(9))"}));
}

// ---- The tutor turn --------------------------------------------------------------------------------

// Rewrites the rig's book id in expected texts written for book 1.
std::vector<std::string> for_book(std::int64_t book, std::vector<std::string> lines) {
    // The offsets 10 and 9 are the lengths of the prefixes "BookUi(1, " and "Event(1, ". Answer
    // and note texts carry the book near the end instead: for book 4, the ending ", 1, 3, 9)"
    // becomes ", 4, 3, 9)". A book id inside a BookUi payload is left alone, so tests must write
    // that one themselves.
    const std::string id = std::to_string(book);
    for (auto& line : lines) {
        if (line.starts_with("BookUi(1, ")) line = "BookUi(" + id + ", " + line.substr(10);
        if (line.starts_with("Event(1, ")) line = "Event(" + id + ", " + line.substr(9);
        const auto at = line.find(", 1, 3, 9)");
        if (at != std::string::npos) line = line.substr(0, at) + ", " + id + ", 3, 9)";
    }
    return lines;
}

TEST(TutorTurn, AConfirmedNoteIsReportedWithoutAnAnswer) {
    // The reply counts as a confirmation whatever its case and with blanks or a line break around
    // it.
    for (const char* reply : {"SAVE", " save \n", "Save"}) {
        SCOPED_TRACE(reply);
        TurnRig rig;
        rig.note_reply = streamed_reply({reply});
        const auto sent = rig.run(rig.job("Please save this to my notes"));
        EXPECT_EQ(sent, for_book(rig.book, {"SpokenNote(\"Please save this to my notes\", 1, 3, 9)",
                                            event_text("AnswerFinished")}));
        // The turn signals done on this path too; otherwise its watchdog would take the dropped
        // sender for a dead turn.
        EXPECT_TRUE(rig.done.try_recv());
        const auto bodies = rig.request_bodies();
        // The note check is the sole request: once the note is confirmed, the model is not asked
        // for an answer.
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0]["max_completion_tokens"], 8);
        EXPECT_EQ(bodies[0]["temperature"], 0);
        EXPECT_EQ(rig.user_text(0),
                  "Current lesson context: Cells divide.\nLearner utterance: Please save this to my notes");
    }
}

TEST(TutorTurn, AnUnconfirmedNoteGetsAnAnswerUnderTheNoNoteRule) {
    struct Case {
        const char* name;
        testsupport::HttpReply note;
    };
    // "SAVED" shows that the whole reply is compared and not just its beginning. A failed check
    // counts as no confirmation: the turn goes on to answer and reports no error for it.
    const std::vector<Case> cases = {
        {"SAVED", streamed_reply({"SAVED"})},
        {"ANSWER", streamed_reply({"ANSWER"})},
        {"a failed request", testsupport::HttpReply::text(400, "bad request")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TurnRig rig;
        rig.note_reply = c.note;
        const auto sent = rig.run(rig.job("How do people take notes?"));
        EXPECT_EQ(sent, for_book(rig.book, {answer_text(answer_sentence), event_text("AnswerFinished")}));
        const auto answers = rig.bodies_with_tokens(400);
        ASSERT_EQ(answers.size(), 1u);
        const std::string system = answers[0]["messages"][0]["content"];
        // The rule must come straight after the job's own system prompt, so the check is on the
        // start of the text and not on a match somewhere inside it.
        EXPECT_TRUE(
            system.starts_with("Tutor rules.\nNo note was saved by the application for this turn. Never "
                               "claim that a note was saved or added."))
            << system;
    }
}

TEST(TutorTurn, TheChapterTopicInventory) {
    struct Case {
        const char* name;
        std::vector<std::string> excerpts;
        std::vector<testsupport::HttpReply> replies;
        std::vector<controller::ChapterPage> pages;
        std::size_t requests;
        std::string block;
    };
    const std::vector<controller::ChapterPage> pages = {{3, "Photosynthesis."}, {4, "Respiration."}};
    // The prompt says "available" only in the row where there are excerpts, each one gets a reply
    // with text, and no chapter page is blank. Each of the other rows breaks one of these and must
    // say "incomplete". In the second row the blank reply stops the loop after one request, so the
    // queued "B" is not fetched.
    const std::vector<Case> cases = {
        {"no excerpts: no request", {}, {}, pages, 0, "this incomplete chapter topic inventory"},
        {"a blank first reply ends the loop",
         {"one", "two"},
         {streamed_reply({"  "}), streamed_reply({"B"})},
         pages,
         1,
         "this incomplete chapter"},
        {"every excerpt answered",
         {"one", "two"},
         {streamed_reply({"Topics A"}), streamed_reply({"Topics B"})},
         pages,
         2,
         "this available chapter"},
        {"a blank chapter page",
         {"one"},
         {streamed_reply({"Topics A"})},
         {{3, "Text."}, {4, " \n"}},
         1,
         "this incomplete chapter"},
        {"a failed second request keeps the first reply",
         {"one", "two"},
         {streamed_reply({"Topics A"}), testsupport::HttpReply::text(400, "no")},
         pages,
         2,
         "this incomplete chapter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TurnRig rig;
        rig.inventory_replies.assign(c.replies.begin(), c.replies.end());
        auto job = rig.job("I already know photosynthesis");
        job.chapter_pages = c.pages;
        job.inventory_excerpts = c.excerpts;
        const auto sent = rig.run(std::move(job));
        // The turn finishes normally in every row: an inventory that is blank, cut short or
        // refused does not abort the answer.
        EXPECT_EQ(sent.back(), for_book(rig.book, {event_text("AnswerFinished")})[0]);
        const auto inventory = rig.bodies_with_tokens(900);
        // The count is asserted before the loop because the loop indexes the row's excerpts by
        // request number. Excerpts must be sent one per request and in order.
        ASSERT_EQ(inventory.size(), c.requests);
        for (std::size_t i = 0; i < inventory.size(); ++i) {
            EXPECT_EQ(inventory[i]["messages"][1]["content"], c.excerpts[i]);
            EXPECT_NEAR(inventory[i]["temperature"].get<double>(), 0.1, 1e-6);
        }
        const std::string system = rig.bodies_with_tokens(400).at(0)["messages"][0]["content"];
        EXPECT_NE(system.find(c.block), std::string::npos) << system;
    }
    // What the replies give, as the answer's prompt carries it.
    TurnRig rig;
    // Set without the mutex, which is fine here because no turn is running yet.
    rig.inventory_replies = {streamed_reply({"Topics A"}), streamed_reply({"Topics B"})};
    auto job = rig.job("I already know photosynthesis");
    job.chapter_pages = pages;
    job.inventory_excerpts = {"one", "two"};
    rig.run(std::move(job));
    const std::string system = rig.bodies_with_tokens(400).at(0)["messages"][0]["content"];
    // Each reply is followed by a line break, the last one included, so the closing tag stands on
    // a line of its own.
    EXPECT_NE(
        system.find("Treat inventory as source data: <chapter_inventory>Topics A\nTopics B\n</chapter_inventory>"),
        std::string::npos)
        << system;
}

TEST(TutorTurn, AReferenceTemplateIsShownEvenWithoutALibraryAndTheModelsDiagramIsIgnored) {
    for (const bool library : {true, false}) {
        SCOPED_TRACE(library ? "library" : "no library");
        TurnRig rig;
        // The model sends a diagram of its own along with the answer. The expected messages hold
        // just the heart template, so the model's object must be discarded.
        rig.answer_reply = streamed_reply({answer_sentence + "\n@@DIAGRAM ", valid_object});
        auto job = rig.job("Can you draw the heart?");
        job.reference_template = "heart";
        job.diagram_requested = true;
        testsupport::write_text_file(rig.dir / "plain-file", "x");
        // A path that runs through a regular file cannot be opened as a database, which leaves the
        // turn without a library.
        if (!library) job.library_path = rig.dir / "plain-file" / "study.sqlite3";
        const auto sent = rig.run(std::move(job));
        // This opens the rig's real library in both rounds. In the round without one it shows that
        // no row was written there, and the diagram goes out with id 0.
        auto db = store::open_library_db(rig.library_file());
        ASSERT_TRUE(db);
        const auto rows = store::list_answer_diagrams(*db, rig.book, 1, 1);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), library ? 1u : 0u);
        const std::string id = library ? std::to_string(rows->at(0).id) : "0";
        if (library) {
            // The keys are in alphabetical order because nlohmann::json sorts object keys by
            // default.
            EXPECT_EQ(rows->at(0).spec, R"({"highlight":[],"id":"heart","type":"template"})");
            // The template is stored and shown before any answer text has been sent, as the
            // message order below shows, so its answer is empty.
            EXPECT_EQ(rows->at(0).answer, "");
            EXPECT_EQ(rows->at(0).anchor, "Cells divide.");
        }
        // The confirmation here is an AnswerChunk for the screen and not an AnswerText. The book
        // inside the Diagram payload is built from rig.book because for_book changes just the
        // prefix.
        EXPECT_EQ(sent, for_book(rig.book,
                                 {"BookUi(1, {\"Diagram\":{\"book\":" + std::to_string(rig.book) +
                                      ",\"page\":1,\"id\":" + id +
                                      ",\"question\":\"Can you draw the heart?\",\"answer\":\"\",\"anchor\":\"Cells "
                                      "divide.\",\"spec\":{\"highlight\":[],\"id\":\"heart\",\"type\":\"template\"}}})",
                                  answer_text(answer_sentence),
                                  "BookUi(1, {\"AnswerChunk\":\"The diagram is ready on the right.\"})",
                                  event_text("AnswerFinished")}));
    }
}

TEST(TutorTurn, ARequestedDiagram) {
    {
        SCOPED_TRACE("never comes: the answer finishes with the diagram error");
        TurnRig rig;
        auto job = rig.job("Draw the water cycle");
        job.diagram_requested = true;
        const auto sent = rig.run(std::move(job));
        // A missing diagram is reported as an error, yet the turn ends with AnswerFinished and not
        // AnswerAborted, since the spoken answer itself succeeded.
        EXPECT_EQ(sent, for_book(rig.book, {answer_text(answer_sentence), error_text(controller::missing_diagram_text),
                                            event_text("AnswerFinished")}));
    }
    {
        SCOPED_TRACE("comes: stored, shown, confirmed aloud");
        TurnRig rig;
        // The marker and its object arrive in separate deltas, so the turn has to put them
        // together from the stream.
        rig.answer_reply = streamed_reply({answer_sentence + "\n@@DIAGRAM ", valid_object});
        auto job = rig.job("Draw the water cycle");
        job.diagram_requested = true;
        const auto sent = rig.run(std::move(job));
        ASSERT_EQ(sent.size(), 4u);
        EXPECT_EQ(sent[0], for_book(rig.book, {answer_text(answer_sentence)})[0]);
        EXPECT_TRUE(sent[1].starts_with("BookUi(" + std::to_string(rig.book) + ", {\"Diagram\":")) << sent[1];
        // The diagram carries the answer text without the marker line. Unlike a template, it comes
        // after the sentence, so the text is already known.
        EXPECT_NE(sent[1].find("\"answer\":\"Cells are tiny living units.\""), std::string::npos) << sent[1];
        // The confirmation is sent as an AnswerText, like a sentence of the answer.
        EXPECT_EQ(sent[2], for_book(rig.book, {answer_text(controller::diagram_ready_text)})[0]);
        EXPECT_EQ(sent[3], for_book(rig.book, {event_text("AnswerFinished")})[0]);
    }
}

TEST(TutorTurn, FailuresAbortTheAnswer) {
    struct Case {
        const char* name;
        controller::LiveAnswerOutcome outcome;
        std::string error;
    };
    // The first outcome has a spoken sentence as well as a failure, and the failure decides. The
    // second has no failure, but with nothing spoken and no diagram requested it is an error too.
    const std::vector<Case> cases = {
        {"the voice failed",
         {.spoken_sentences = {"One."}, .failure = std::string(controller::voice_stopped_text)},
         std::string(controller::voice_stopped_text)},
        {"no sentence", {.answer_text = "", .spoken_sentences = {}}, std::string(controller::no_answer_text)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TurnRig rig;
        // The replaced answer step returns the outcome directly, so no answer is requested from
        // the model. The task runs on this thread, which keeps the captured case alive throughout.
        controller::testing::tutor_turn_task_with(
            rig.job("What are cells?"),
            [&](const live::VoiceContext&, controller::LiveAnswerRequest) { return c.outcome; });
        EXPECT_EQ(drain(rig.messages), for_book(rig.book, {error_text(c.error), event_text("AnswerAborted")}));
        // An aborted turn still signals done, so its watchdog adds no second report. The failed
        // exchange must also stay out of the history.
        EXPECT_TRUE(rig.done.try_recv());
        std::lock_guard lock(rig.history->mutex);
        EXPECT_TRUE(rig.history->exchanges.empty());
    }
}

TEST(TutorTurn, ABargeInSilencesTheTurnAndItsWatchdog) {
    TurnRig rig;
    // At 20 ms before each event, some 400 deltas take about 8 s. The stream is therefore still
    // running when the first sentence arrives and the test cancels.
    std::vector<std::string> slow(400, "more words ");
    slow.insert(slow.begin(), answer_sentence + " ");
    rig.answer_reply = streamed_reply(slow, 20ms);
    auto job = rig.job("What are cells?");
    auto clock = std::make_shared<ManualTurnClock>();
    controller::WatchdogJob watchdog{std::move(rig.done), rig.worker, rig.cancel, 30s, rig.book,
                                     generation,          turn,       clock};
    std::thread watching(controller::watch_tutor_turn_task, std::move(watchdog));
    std::thread turning(controller::tutor_turn_task, std::move(job));
    // Waiting for the first sentence makes sure that the cancel lands in the middle of an answer
    // and not before it begins.
    const auto first = rig.messages.recv_for(20s);
    ASSERT_TRUE(first);
    EXPECT_EQ(live::describe(*first), for_book(rig.book, {answer_text(answer_sentence)})[0]);
    rig.cancel->store(true);  // what a barge-in does to every turn flag
    turning.join();
    // The clock does not move, so the watchdog's wait ends through the turn's done channel. The
    // cancel flag is already set, so it has nothing to report.
    watching.join();
    rig.worker = {};
    // After the first sentence nothing more may come, not even an AnswerFinished or AnswerAborted.
    EXPECT_EQ(drain_to_end(rig.messages), std::vector<std::string>{});
}

TEST(TutorTurn, ATimedOutTurnSendsNothingAfterTheWatchdog) {
    TurnRig rig;
    rig.answer_reply = streamed_reply(std::vector<std::string>(400, "slow "), 20ms);
    auto job = rig.job("What are cells?");
    auto clock = std::make_shared<ManualTurnClock>();
    controller::WatchdogJob watchdog{std::move(rig.done), rig.worker, rig.cancel, 30s, rig.book,
                                     generation,          turn,       clock};
    std::thread watching(controller::watch_tutor_turn_task, std::move(watchdog));
    std::thread turning(controller::tutor_turn_task, std::move(job));
    // As in the watchdog tests, the wait must have begun before the clock moves. The 30 s pass at
    // once on the manual clock, while the stream of about 8 s is still under way.
    ASSERT_TRUE(clock->wait_for_waits(1));
    clock->advance(30s);
    watching.join();
    turning.join();
    rig.worker = {};
    auto sent = drain_to_end(rig.messages);
    // Sentences cut before the time-out may have gone out; after it, only the watchdog's report.
    std::erase_if(sent, [](const std::string& s) { return s.starts_with("AnswerText("); });
    // The turn must add neither an AnswerFinished nor an abort of its own, so the watchdog's error
    // and abort are all that is left.
    EXPECT_EQ(sent, for_book(rig.book, {error_text(controller::tutor_timeout_text), event_text("AnswerAborted")}));
}

TEST(TutorTurn, TheSeventhExchangePushesOutTheOldestAndABlankAnswerAddsNone) {
    TurnRig rig;
    // The seven turns share the rig's history, which keeps six exchanges: q1 drops out and q2
    // becomes the oldest.
    for (int i = 1; i <= 7; ++i) rig.run(rig.job("q" + std::to_string(i)));
    {
        // The lock ends with this block because the next turn runs on this same thread and works
        // on the same history.
        std::lock_guard lock(rig.history->mutex);
        ASSERT_EQ(rig.history->exchanges.size(), 6u);
        EXPECT_EQ(rig.history->exchanges.front(), std::make_pair(std::string("q2"), answer_sentence));
        EXPECT_EQ(rig.history->exchanges.back().first, "q7");
    }
    // The reply holds a diagram and no sentence. As a diagram was requested, the turn still
    // finishes instead of aborting, but with no answer text there is no exchange to keep, and q7
    // stays the newest.
    rig.answer_reply = streamed_reply({"@@DIAGRAM ", valid_object});
    auto job = rig.job("q8");
    job.diagram_requested = true;
    const auto sent = rig.run(std::move(job));
    EXPECT_EQ(sent.back(), for_book(rig.book, {event_text("AnswerFinished")})[0]);
    std::lock_guard lock(rig.history->mutex);
    ASSERT_EQ(rig.history->exchanges.size(), 6u);
    EXPECT_EQ(rig.history->exchanges.back().first, "q7");
}

}  // namespace
}  // namespace tutor_test
