// Interview answer assessment, coaching and resume analysis against a loopback chat-completions server.
#include <gtest/gtest.h>

#include "base/text.h"
#include "runtime/quiz/quiz.h"
#include "runtime/quiz/testing.h"

namespace quiz::testing {
namespace {

using app::InterviewQuestion;

// Exercises answer assessment, coaching and resume analysis through a real client that talks to a
// loopback server. A test scripts the stub's reply, makes the call, then compares both the result
// and the requests the stub recorded. The fixtures' helpers turn success and failure alike into a
// string, so one comparison covers either outcome. Inputs built from a repeated two-byte letter
// show that limits are counted in characters. Where a request should be refused early, an empty
// record of requests proves that the model was not asked.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// A question that passes the checks when paired with a source of page 4. Tests copy it and spoil
// one field at a time, so a refusal can be traced to that field.
InterviewQuestion triage() {
    InterviewQuestion q;
    q.question = "How do you triage two deteriorating patients?";
    q.model_answer = "Assess airway, breathing and circulation first.";
    q.layman_explanation = "Help the one in most danger first.";
    q.analogy = "Like a firefighter choosing the bigger fire.";
    q.key_points = {"ABC"};
    // Agrees with the default source page in the assess helper; changing one without the other
    // makes the default call fail its page check.
    q.page = 4;
    return q;
}

class InterviewAssessment : public ::testing::Test {
protected:
    // The defaults form an accepted request, so a test names only the arguments it is about.
    std::string assess(std::string_view answer, const InterviewQuestion& question = triage(),
                       const store::BookPage& source = page(4, "Triage follows airway, breathing, circulation."),
                       std::string_view difficulty = "hard", std::string_view profile = "ICU nurse") {
        auto feedback = assess_interview_answer(*chat.client, "Clinical Care", source, profile, difficulty, question,
                                                answer);
        // The prefix keeps a failure from being mistaken for feedback, which is rendered as JSON
        // and so begins with a brace.
        return feedback ? base::json::to_json(*feedback) : "error: " + feedback.error().render();
    }

    // GoogleTest builds a new fixture for each test, so the stub starts with no reply scripted and
    // no requests recorded.
    ChatStub chat;
};

// Pins both messages word for word. A deliberate change to the assessment prompt has to be
// repeated here.
TEST_F(InterviewAssessment, TheMessagesAreSentAsWritten) {
    // The text around the object shows that the reply is cut to its JSON part, and the spaces
    // inside the feedback show that the field itself is not trimmed.
    chat.reply_always(R"(Verdict: {"score": 100, "feedback": " Clear and complete. "} Thanks!)");
    EXPECT_EQ(assess("  ABC first, then escalate.\n"), R"({"score":100,"feedback":" Clear and complete. "})");
    const auto sent = chat.sent();
    // An assertion, not an expectation: the lines below index the first request and must not run
    // if there is none.
    ASSERT_EQ(sent.size(), 1u);
    // Compares at float precision, since a temperature held as a float need not equal the double
    // 0.2 once it has been through JSON.
    EXPECT_FLOAT_EQ(sent[0].temperature, 0.2);
    EXPECT_EQ(sent[0].token_limit, 500u);
    EXPECT_EQ(sent[0].system,
              "You are a warm, supportive, and exceptionally constructive interview coach. Evaluate the learner's "
              "answer fairly against the question and supplied source. Give a score from 0 to 100 for accuracy and "
              "completeness, recognizing equivalent correct answers. Give short, encouraging feedback under 60 words: "
              "highlight what was correct, gently note what was missing, and offer one practical takeaway. Do not "
              "treat uncertain claims as facts. The model answer is only a guide, not an official answer key. "
              "CRITICAL RULE: If the learner's answer indicates they are confused, asked for clarification, or did "
              "not understand, DO NOT evaluate with harsh robotic criticism (never say 'indicates a lack of "
              "preparation' or 'failed to prepare'); warmly coach and encourage them. Return JSON only: {\"score\": "
              "integer, \"feedback\": string}.");
    // The learner's answer goes out untrimmed. Its own line break followed by the two that end the
    // section gives the three in a row before the source excerpt.
    EXPECT_EQ(sent[0].user,
              "Book: Clinical Care\nPDF page: 4\nDifficulty: hard\nLearner profile: ICU nurse\n"
              "Question: How do you triage two deteriorating patients?\n"
              "Model answer: Assess airway, breathing and circulation first.\n"
              "Learner answer:   ABC first, then escalate.\n\n\n"
              "Source excerpt:\nTriage follows airway, breathing, circulation.");
}

// Several rows break two rules at once, and the message that comes back shows which check ran
// first. The second half then sits exactly on the limits, so a bound that is off by one fails on
// one side or the other.
TEST_F(InterviewAssessment, ChecksRunInOrderBeforeAnyModelCall) {
    InterviewQuestion long_question = triage();
    // 4001 characters but 8002 bytes. Its counterpart of 4000 characters, 8000 bytes, is accepted
    // further down, which a limit of 4000 bytes would not allow.
    long_question.question = repeat("\u00e9", 4001);
    InterviewQuestion long_model_answer = triage();
    long_model_answer.model_answer = repeat("a", 8001);
    InterviewQuestion elsewhere = triage();
    // The source in this test is page 4, so a question that names page 5 does not belong to it.
    elsewhere.page = 5;
    struct Row {
        const char* name;
        std::string answer;
        InterviewQuestion question;
        std::string difficulty;
        std::string profile;
        const char* expected;
    };
    // The first row pairs a blank answer with an overlong question and expects the message about
    // the answer. The third pairs an overlong profile with the wrong page and expects the message
    // about length. Together they fix the order: answer, then lengths, then page and difficulty.
    const Row rows[] = {
        {"blank answer, before the lengths", " \n ", long_question, "hard", "x",
         "Enter an answer up to 4,000 characters."},
        {"4001 characters", repeat("\u00e9", 4001), triage(), "hard", "x", "Enter an answer up to 4,000 characters."},
        {"profile of 30001, before the page", "a", elsewhere, "hard", repeat("p", 30001), "Interview input is too long."},
        {"question of 4001", "a", long_question, "hard", "x", "Interview input is too long."},
        {"model answer of 8001", "a", long_model_answer, "hard", "x", "Interview input is too long."},
        {"another page", "a", elsewhere, "hard", "x", "Invalid interview question or difficulty."},
        {"capitalised difficulty", "a", triage(), "Hard", "x", "Invalid interview question or difficulty."},
        {"a quiz word", "a", triage(), "expert", "x", "Invalid interview question or difficulty."},
    };
    for (const Row& row : rows) {
        // Puts the row's name into a failure message; without it the failing row would have to be
        // guessed from its values.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(assess(row.answer, row.question, page(4, "Text."), row.difficulty, row.profile),
                  std::string("error: ") + row.expected);
    }
    // Must come before the accepted calls below, which do reach the stub and would be in this
    // record.
    EXPECT_TRUE(chat.sent().empty());

    // The limits themselves pass, and so do page 0, "mixed" and "madman".
    chat.reply_always(R"({"score":70,"feedback":"Fine."})");
    // Question, model answer, learner answer and profile all sit at their limits in a single call,
    // so one bound that is too strict is enough to fail it.
    InterviewQuestion at_limits = triage();
    at_limits.question = repeat("\u00e9", 4000);
    at_limits.model_answer = repeat("a", 8000);
    EXPECT_EQ(assess(repeat("\u00e9", 4000), at_limits, page(4, "Text."), "mixed", repeat("p", 30000)),
              R"({"score":70,"feedback":"Fine."})");
    InterviewQuestion from_profile = triage();
    // Page 0 marks a question drawn from the profile, and it is accepted even though the source
    // handed over is page 4.
    from_profile.page = 0;
    EXPECT_EQ(assess("a", from_profile, page(4, "Text."), "madman"), R"({"score":70,"feedback":"Fine."})");
    // The two accepted calls account for both requests; the eight refused rows added none.
    EXPECT_EQ(chat.sent().size(), 2u);
}

// Covers practice without a book, where the source is a default page. Page 0 matches it; any other
// page has to be refused because there is nothing to judge it against.
TEST_F(InterviewAssessment, WithoutABookPageZeroIsJudgedAgainstAnEmptyExcerpt) {
    chat.reply_always(R"({"score":55,"feedback":"Partly."})");
    InterviewQuestion from_profile = triage();
    from_profile.page = 0;
    // Calls the function directly because the assess helper fixes the title, and the title is part
    // of what is checked here.
    auto feedback = assess_interview_answer(*chat.client, "Interview practice", store::BookPage{}, "Nurse", "easy",
                                            from_profile, "ABC.");
    ASSERT_TRUE(feedback);
    EXPECT_TRUE(chat.sent().at(0).user.starts_with("Book: Interview practice\nPDF page: 0\nDifficulty: easy\n"));
    // The message has to end right after the heading, which shows that the excerpt is empty and
    // that no filler text takes its place.
    EXPECT_TRUE(chat.sent().at(0).user.ends_with("Learner answer: ABC.\n\nSource excerpt:\n"));

    InterviewQuestion on_page_five = triage();
    on_page_five.page = 5;
    auto refused = assess_interview_answer(*chat.client, "Interview practice", store::BookPage{}, "Nurse", "easy",
                                           on_page_five, "ABC.");
    // Stops the test if the call succeeded, since the next line reads the error of a result that
    // must hold one.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "Invalid interview question or difficulty.");
}

// The page is 6000 two-byte letters followed by a marker. Matching the end of the message proves
// two things: the marker was cut off, and the cut fell after 6000 characters, not 6000 bytes,
// which would have left 3000 letters.
TEST_F(InterviewAssessment, OnlyTheFirst6000CharactersOfTheSourceAreSent) {
    chat.reply_always(R"({"score":1,"feedback":"f"})");
    EXPECT_EQ(assess("a", triage(), page(4, repeat("\u00e9", 6000) + "TAIL")), R"({"score":1,"feedback":"f"})");
    EXPECT_TRUE(chat.sent().at(0).user.ends_with("Source excerpt:\n" + repeat("\u00e9", 6000)));
}

// Separates the stages at which a reply can fail: finding the object, reading it as feedback, and
// checking the values read.
TEST_F(InterviewAssessment, RepliesAreReadAsFeedbackAndChecked) {
    struct Row {
        const char* name;
        std::string reply;
        const char* expected;
    };
    // Scores 101 and 256 fail differently. 101 fits the 8-bit field, so it is read and then
    // refused as above 100; 256 does not fit and fails while being read. The last two rows have no
    // opening brace and no closing brace, which give two different errors before any reading
    // starts.
    const Row rows[] = {
        {"score 0", R"({"score":0,"feedback":"Start again."})", R"({"score":0,"feedback":"Start again."})"},
        {"score 101", R"({"score":101,"feedback":"Too good."})",
         "error: The tutor returned incomplete interview feedback."},
        {"blank feedback", R"({"score":80,"feedback":" \n "})",
         "error: The tutor returned incomplete interview feedback."},
        {"score 256", R"({"score":256,"feedback":"x"})",
         "error: The tutor returned invalid interview feedback: invalid value: integer `256`, expected u8 at line 1 "
         "column 13"},
        {"no feedback", R"({"score":80})",
         "error: The tutor returned invalid interview feedback: missing field `feedback` at line 1 column 13"},
        {"no object", "Score: 80", "error: The tutor returned an invalid response"},
        {"cut short", R"({"score":80,"feedback":"Go)", "error: The tutor returned an incomplete response"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaces the script of the row before, so the order of the rows does not matter.
        chat.reply_always(row.reply);
        EXPECT_EQ(assess("a"), row.expected);
    }
    // An empty writer makes the stub answer with HTTP 500. The test compares the start of the
    // message alone and leaves the rest open.
    chat.reply_with(nullptr);
    EXPECT_TRUE(assess("a").starts_with("error: LLM HTTP 500"));
}

// Keeps the question and the profile fixed, so its tests vary the query, the mode and the model's
// reply.
class InterviewCoaching : public ::testing::Test {
protected:
    std::string coach(std::string_view query, CoachingMode mode = CoachingMode::Explain) {
        auto reply = coach_interview_question(*chat.client, triage(), query, "ICU nurse", mode);
        // Coaching returns plain text, not a record, so a successful reply is compared as it
        // stands.
        return reply ? *reply : "error: " + reply.error().render();
    }

    ChatStub chat;
};

// Shows that the two directions are treated differently: the model's reply is trimmed, while the
// learner's query is sent with its spaces.
TEST_F(InterviewCoaching, TheMessagesAreSentAsWrittenAndTheReplyTrimmed) {
    chat.reply_always("  Think of two fires.\n");
    EXPECT_EQ(coach(" Can you explain it another way? "), "Think of two fires.");
    const auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FLOAT_EQ(sent[0].temperature, 0.3);
    EXPECT_EQ(sent[0].token_limit, 350u);
    EXPECT_EQ(sent[0].system,
              "You are a warm, supportive, and exceptionally clear interview coach.\n"
              "The candidate is preparing for an interview and asked for guidance or clarification on the current "
              "question.\n"
              "CRITICAL COMPREHENSION RULE: If the candidate does not understand or asks for another manner or "
              "analogy, explain the concept from scratch in very simple, intuitive layman terms using a fresh concrete "
              "everyday example so they understand it effortlessly.\n"
              "Give practical advice on how they can confidently communicate this in an interview.\n"
              "Keep your answer conversational, direct, encouraging, and under 130 words so it sounds natural when "
              "spoken aloud.\n"
              "Never repeat the candidate's question back to them, and avoid robotic filler openers (like 'Oh yeah', "
              "'Sure, let me explain', 'That's a great question'). Dive straight into the clear explanation.");
    // The query keeps its leading and trailing space in the last line. The question's key points
    // and page do not appear in this message.
    EXPECT_EQ(sent[0].user,
              "Candidate Profile:\nICU nurse\n\n"
              "Interview Question:\nHow do you triage two deteriorating patients?\n\n"
              "Layman concept breakdown:\nHelp the one in most danger first.\n"
              "Analogy:\nLike a firefighter choosing the bigger fire.\n"
              "Model Answer:\nAssess airway, breathing and circulation first.\n\n"
              "Candidate asked:\n Can you explain it another way? ");

    // A reply of blanks alone is not a failure here: it is trimmed to an empty string and returned
    // as a success, without the error prefix.
    chat.reply_always("   ");
    EXPECT_EQ(coach("And?"), "");
}

// In this mode the answer is put together from the question's own text. No reply is scripted for
// the first call, so an attempt to ask the model would come back as an error in place of the fixed
// text.
TEST_F(InterviewCoaching, AssessmentOnlyAnswersAFixedTextWithoutTheModel) {
    EXPECT_EQ(coach("What is the answer?", CoachingMode::AssessmentOnly),
              "The question is: How do you triage two deteriorating patients? You can try an answer or skip it for "
              "the review. I will keep the solution hidden during this mock interview.");
    EXPECT_TRUE(chat.sent().empty());

    struct Row {
        const char* name;
        std::string query;
        CoachingMode mode;
        bool refused;
    };
    // The blank and overlong queries appear under both modes, because the fixed reply does not
    // excuse a query from the checks. The last row sits on the limit of 2000 characters, which is
    // 4000 bytes.
    const Row rows[] = {
        {"blank", " \t\n", CoachingMode::Explain, true},
        {"blank, assessment only", "  ", CoachingMode::AssessmentOnly, true},
        {"2001 characters", repeat("\u00e9", 2001), CoachingMode::Explain, true},
        {"2001 characters, assessment only", repeat("\u00e9", 2001), CoachingMode::AssessmentOnly, true},
        {"2000 characters", repeat("\u00e9", 2000), CoachingMode::Explain, false},
    };
    chat.reply_always("Sure.");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(coach(row.query, row.mode), row.refused ? "error: Query is empty or too long." : "Sure.");
    }
    // One request in all, from the row at the limit: the four refused rows and the fixed reply
    // above did not reach the stub.
    EXPECT_EQ(chat.sent().size(), 1u);
}

class ResumeAnalysisTest : public ::testing::Test {
protected:
    // Renders the analysis back to JSON, so a test can compare the fields and their order in one
    // string.
    std::string analyze(std::string_view text) {
        auto analysis = analyze_resume(*chat.client, text);
        return analysis ? base::json::to_json(*analysis) : "error: " + analysis.error().render();
    }

    ChatStub chat;
};

// The reply holds an empty seniority, a repeated qualification and a padded summary. All three
// have to come through unchanged, which shows that the analysis is not tidied after it is read.
TEST_F(ResumeAnalysisTest, TheMessagesAreSentAsWrittenAndTheReplyKeptAsIs) {
    chat.reply_always(
        "Here it is:\n{\"role\":\"Nurse\",\"seniority\":\"\",\"technologies\":[],\"qualifications\":[\"BSN\",\"BSN\"],"
        "\"summary\":\" Caring. \"}\nGood luck!");
    EXPECT_EQ(analyze("  RN, 6 years ICU.\n"),
              R"({"role":"Nurse","seniority":"","technologies":[],"qualifications":["BSN","BSN"],"summary":" Caring. "})");
    const auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FLOAT_EQ(sent[0].temperature, 0.1);
    EXPECT_EQ(sent[0].token_limit, 700u);
    EXPECT_EQ(sent[0].system,
              "You are an expert technical recruiter and resume analyzer. Analyze the candidate's resume/CV text "
              "carefully.\n"
              "Extract:\n"
              "1) 'role': Primary target job title or current title.\n"
              "2) 'seniority': Seniority level (e.g., Junior, Mid, Senior, Lead, Staff, Principal).\n"
              "3) 'technologies': Clean list of all specific technologies, languages, frameworks, cloud services, "
              "databases, and tools explicitly mentioned or used.\n"
              "4) 'qualifications': Degrees, certifications, education, and credentials.\n"
              "5) 'summary': A punchy 2-sentence summary of the candidate's core expertise and background.\n"
              "Return only a JSON object: {\"role\": \"...\", \"seniority\": \"...\", \"technologies\": [\"...\"], "
              "\"qualifications\": [\"...\"], \"summary\": \"...\"}. No markdown.");
    // The resume is checked for being blank but sent with its own spaces and line break.
    EXPECT_EQ(sent[0].user, "Resume / Profile:\n  RN, 6 years ICU.\n");
}

// Two limits are at work: text above 50000 characters is refused, while text between 30000 and
// 50000 is accepted and cut to its first 30000.
TEST_F(ResumeAnalysisTest, LimitsAndTheFirst30000CharactersSent) {
    // Compact, with its fields in the order to_json writes them, so that the result can be
    // compared with the same string that was scripted.
    const std::string reply = R"({"role":"r","seniority":"s","technologies":[],"qualifications":[],"summary":"x"})";
    chat.reply_always(reply);
    EXPECT_EQ(analyze(" \n\t "), "error: Resume text is empty.");
    EXPECT_EQ(analyze(repeat("\u00e9", 50001)), "error: Resume text is too long.");
    // Checked before the accepted calls, while an empty record still proves that both refusals
    // came before the model.
    EXPECT_TRUE(chat.sent().empty());
    EXPECT_EQ(analyze(repeat("\u00e9", 50000)), reply);
    // 29999 two-byte letters put the cut between "a" and "b". The whole text has 40000 characters,
    // and the 30000th is the "a", so the request has to end with it.
    EXPECT_EQ(analyze(repeat("\u00e9", 29999) + "ab" + repeat("c", 9999)), reply);
    const auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].user, "Resume / Profile:\n" + repeat("\u00e9", 30000));
    EXPECT_EQ(sent[1].user, "Resume / Profile:\n" + repeat("\u00e9", 29999) + "a");
}

// Splits the failures into those of reading the record, which carry the analysis message and a
// detail, and those of finding an object at all, which carry the general reply errors.
TEST_F(ResumeAnalysisTest, RepliesThatDoNotReadAsAnAnalysis) {
    struct Row {
        const char* name;
        std::string reply;
        const char* expected;
    };
    // The second row gives a string where a list belongs; it is refused instead of being wrapped
    // into a list of one.
    const Row rows[] = {
        {"a missing field", R"({"role":"r","seniority":"s","technologies":[],"qualifications":[]})",
         "error: Could not parse resume analysis: missing field `summary` at line 1 column 67"},
        {"a list given as text", R"({"role":"r","seniority":"s","technologies":"C++","qualifications":[],"summary":""})",
         "error: Could not parse resume analysis: invalid type: string \"C++\", expected a sequence at line 1 column 49"},
        {"prose only", "I could not read that resume.", "error: The tutor returned an invalid response"},
        {"cut short", R"({"role":"r")", "error: The tutor returned an incomplete response"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        chat.reply_always(row.reply);
        // The input is a short valid resume, so whatever error comes back is due to the scripted
        // reply.
        EXPECT_EQ(analyze("RN"), row.expected);
    }
}

}  // namespace
}  // namespace quiz::testing
