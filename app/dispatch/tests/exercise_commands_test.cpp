// Printed exercise help through the dispatcher on a real library file with a loopback model, and the
// text of documents made by the test: PDFs, text files, and paths that name no regular file.
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/dispatch/tests/library_fixture.h"
#include "runtime/quiz/testing.h"

namespace app::testing {
namespace {

namespace fs = std::filesystem;
using quiz::testing::ChatStub;

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

class ExerciseCommandsTest : public LibraryTest {
protected:
    void SetUp() override {
        // The base class has to run first, because the next lines use its runtime and its library.
        LibraryTest::SetUp();
        runtime->model_client = chat.client;
        book = add_book("Physics", 3);
        // The spaces around the reply show that the command trims what the model returns.
        chat.reply_always(" Use v = d / t. ");
    }

    // The changes are applied as a JSON merge patch: a given key replaces the default, and a null
    // removes the key instead of sending null.
    std::string exercise_args(const std::string& changes = "{}") {
        nlohmann::json args = {{"bookId", book}, {"page", 2}, {"question", "4. Find the speed."}};
        args.merge_patch(nlohmann::json::parse(changes));
        return args.dump();
    }

    ChatStub chat;
    std::int64_t book = 0;
};

TEST_F(ExerciseCommandsTest, AnswerAndCheckModesInTheBooksLanguage) {
    EXPECT_EQ(reply("answer_exercise", exercise_args()), "\"Use v = d / t.\"");
    EXPECT_EQ(reply("answer_exercise", exercise_args(R"({"learnerAnswer":null})")), "\"Use v = d / t.\"");
    ASSERT_TRUE(store::set_book_output_language(db(), book, "hi"));
    // A learner's answer switches the prompt from answering to checking. The language set just
    // before applies to this request without a restart.
    EXPECT_EQ(reply("answer_exercise", exercise_args(R"({"learnerAnswer":" 5 m/s "})")), "\"Use v = d / t.\"");

    const auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 3u);
    // For an exercise on page 2 the excerpts also hold its neighbours, pages 1 and 3.
    EXPECT_EQ(sent[0].user, "Book: Physics\nExercise on PDF page 2:\n4. Find the speed.\n\nRelevant book excerpts:\n"
                            "\n[PDF page 1]\nPhysics page 1.\n\n[PDF page 2]\nPhysics page 2.\n\n[PDF page 3]\nPhysics "
                            "page 3.\n");
    EXPECT_EQ(sent[1].user, sent[0].user);
    EXPECT_TRUE(sent[0].system.starts_with("You are Brindlemoor, a patient tutor. Answer the printed"));
    EXPECT_NE(sent[0].system.find("\nOUTPUT LANGUAGE: English. "), std::string::npos);
    EXPECT_TRUE(sent[2].system.starts_with("You are Brindlemoor, a patient tutor. Check the learner's answer"));
    EXPECT_NE(sent[2].system.find("\nOUTPUT LANGUAGE: Hindi. "), std::string::npos);
    // The learner's answer reaches the model with its outer spaces; only the model's reply is
    // trimmed.
    EXPECT_NE(sent[2].user.find("\n\nLearner's answer:\n 5 m/s \n\nRelevant book excerpts:\n"), std::string::npos);
}

// The book and the page are checked first and answer with plain sentences. Failures after that,
// from length limits to the model, carry the "Could not answer this exercise: " prefix.
TEST_F(ExerciseCommandsTest, TheCommandsOwnTextsComeBeforeThePrefixedOnes) {
    struct Row {
        const char* name;
        std::string args;
        const char* expected;
    };
    // The second row breaks two rules at once, page 4 of a three-page book and 4001 characters,
    // and the page error must win. The two-byte characters prove that the limits of 4000 and 2000
    // count characters: a byte count would refuse the rows that sit exactly on the limit.
    const Row rows[] = {
        {"no such book", exercise_args(R"({"bookId":4242})"), "error: Book not found."},
        {"a page the book lacks, before the length check",
         exercise_args(R"({"page":4,"question":")" + repeat("x", 4001) + "\"}"),
         "error: The exercise page could not be found in this book."},
        {"4001 characters", exercise_args(R"({"question":")" + repeat("\u00e9", 4001) + "\"}"),
         "error: Could not answer this exercise: Exercise question is empty or too long."},
        {"4000 characters", exercise_args(R"({"question":")" + repeat("\u00e9", 4000) + "\"}"), "\"Use v = d / t.\""},
        {"a blank answer", exercise_args(R"({"learnerAnswer":"  "})"),
         "error: Could not answer this exercise: Enter an answer up to 2,000 characters."},
        {"2001 characters", exercise_args(R"({"learnerAnswer":")" + repeat("\u00e9", 2001) + "\"}"),
         "error: Could not answer this exercise: Enter an answer up to 2,000 characters."},
        {"2000 characters", exercise_args(R"({"learnerAnswer":")" + repeat("\u00e9", 2000) + "\"}"),
         "\"Use v = d / t.\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(reply("answer_exercise", row.args), row.expected);
    }
    // Only the two rows on the limit reached the model; the other five were refused before any
    // request.
    EXPECT_EQ(chat.sent().size(), 2u);

    // A reply of spaces is empty once trimmed, and this is reported as an error, not returned as
    // an empty answer.
    chat.reply_always("  ");
    EXPECT_EQ(reply("answer_exercise", exercise_args()),
              "error: Could not answer this exercise: The tutor returned an empty exercise response.");
    // With no reply function the stub answers HTTP 500.
    chat.reply_with(nullptr);
    const std::string failed = reply("answer_exercise", exercise_args());
    EXPECT_TRUE(failed.starts_with("error: Could not answer this exercise: LLM HTTP 500")) << failed;

    library->failed = true;
    EXPECT_EQ(reply("answer_exercise", exercise_args()), "error: Study library unavailable.");
    (void)state.replace(nullptr);
    // Without a runtime the message is again the command's own, and it differs from the one for a
    // failed library.
    EXPECT_EQ(reply("answer_exercise", exercise_args()), "error: Start the study session first.");
}

TEST_F(ExerciseCommandsTest, AnswerKeyPagesOfTheBookAreOffered) {
    std::vector<std::string> texts = {"Chapter 1.", "Exercises: 1. Find the speed. 2. Find the time.", "More text."};
    // Six filler pages follow the first three, so the key becomes page 10, well outside the
    // neighbours of page 2.
    for (int i = 4; i <= 9; ++i) texts.push_back("Filler page " + std::to_string(i) + ".");
    texts.push_back("ANSWER KEY\n1. 5 m/s\n2. 3 s");
    const auto source = temp / "workbook.txt";
    testsupport::write_text_file(source, "workbook");
    const std::int64_t workbook = store::import_book(db(), "Workbook", source.string(), "txt", texts, {}).value();

    // Only the book and the question are replaced; the page stays 2 from the defaults.
    EXPECT_EQ(reply("answer_exercise", exercise_args(R"({"bookId":)" + std::to_string(workbook) +
                                                     R"(,"question":" 2. Find the time."})")),
              "\"Use v = d / t.\"");
    // The key comes last, straight after the excerpt of page 3, so none of the filler pages were
    // sent.
    EXPECT_TRUE(chat.sent().at(0).user.ends_with(
        "\n[PDF page 3]\nMore text.\n\n[Possible answer key, PDF page 10]\nANSWER KEY\n1. 5 m/s\n2. 3 s\n"));
}

// Built on the plain dispatcher fixture and starts no runtime, so each reply here also shows that
// the command needs none.
class DocumentTextTest : public DispatchTest {
protected:
    // Going through the JSON library escapes the path, so even a NUL inside it reaches the
    // command.
    std::string extract(const fs::path& path) {
        return reply("extract_document_text", nlohmann::json{{"path", path.string()}}.dump());
    }
    fs::path file(const std::string& name, const std::string& bytes) {
        const fs::path path = temp / name;
        testsupport::write_text_file(path, bytes);
        return path;
    }
    // A file that claims `bytes` without taking the disk space: nothing of it is ever read.
    fs::path sparse(const std::string& name, std::uintmax_t bytes) {
        // The file starts with one byte and is then extended, so its reported size grows without
        // the data being written.
        const fs::path path = file(name, "x");
        fs::resize_file(path, bytes);
        return path;
    }
};

TEST_F(DocumentTextTest, PagesAreJoinedByOneBlankLineWithoutARuntime) {
    testsupport::make_pdf(temp / "three.pdf", {.pages = {{.lines = {"Alpha starts the book."}},
                                                         {.lines = {"Beta is in the middle."}},
                                                         {.lines = {"Gamma ends it."}}}});
    // The reply is a JSON string, so each line break appears as a backslash and an n.
    EXPECT_EQ(extract(temp / "three.pdf"), "\"Alpha starts the book.\\n\\nBeta is in the middle.\\n\\nGamma ends it.\"");

    // A text file is paged by the loader: 400 words to a page, its own line breaks gone.
    std::string words;
    std::string expected[3];
    for (int i = 1; i <= 1000; ++i) {
        const std::string word = "w" + std::to_string(i);
        words += word + (i % 10 == 0 ? "\n" : " ");
        // Words 1 to 400 go to the first page, 401 to 800 to the second, and the remaining 200 to
        // the third. The input breaks its lines after every tenth word, while the expected pages
        // join words by single spaces.
        std::string& block = expected[i <= 400 ? 0 : i <= 800 ? 1 : 2];
        block += (block.empty() ? "" : " ") + word;
    }
    const std::string joined = expected[0] + "\n\n" + expected[1] + "\n\n" + expected[2];
    EXPECT_EQ(extract(file("thousand.md", words)), base::json::to_json(joined));
    // A link to a regular file is followed.
    fs::create_symlink(temp / "thousand.md", temp / "link.txt");
    EXPECT_EQ(extract(temp / "link.txt"), base::json::to_json(joined));
}

TEST_F(DocumentTextTest, LoaderFailuresAndPathsThatNameNoRegularFile) {
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a command
    // that simply opened the path would hang.
    ASSERT_EQ(::mkfifo((temp / "pipe.txt").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((temp / "pipe.pdf").c_str(), 0600), 0);
    fs::create_symlink(temp / "pipe.pdf", temp / "to-pipe.pdf");
    fs::create_directory(temp / "folder.md");
    // Reading this device never reaches an end, so the kind of file must be checked before its
    // content is read.
    fs::create_symlink("/dev/zero", temp / "zero.txt");
    const std::string not_regular = ": Not a regular file";
    struct Row {
        const char* name;
        fs::path path;
        std::string expected;
    };
    // The large files are one byte over their limits: 512 times 2^20 is 536,870,912, so the PDF
    // claims 536,870,913 bytes. In the last row the explicit length 5 keeps the NUL in the string,
    // which would otherwise end before it.
    const Row rows[] = {
        {"an empty text file", file("empty.txt", ""), "The text file is empty."},
        {"an unsupported type", file("notes.docx", "words"),
         "Unsupported file type. Choose a PDF, TXT, or Markdown (MD) file."},
        {"a missing file", temp / "gone.txt", "reading file " + (temp / "gone.txt").string() + ": No such file or directory"},
        {"a FIFO named .txt", temp / "pipe.txt", "reading file " + (temp / "pipe.txt").string() + not_regular},
        {"a FIFO named .pdf", temp / "pipe.pdf", "reading file " + (temp / "pipe.pdf").string() + not_regular},
        {"a link to a FIFO", temp / "to-pipe.pdf", "reading file " + (temp / "to-pipe.pdf").string() + not_regular},
        {"a folder", temp / "folder.md", "reading file " + (temp / "folder.md").string() + not_regular},
        {"a link to a device", temp / "zero.txt", "reading file " + (temp / "zero.txt").string() + not_regular},
        {"a PDF over 512 MB", sparse("huge.pdf", (512ull << 20) + 1),
         "This PDF is too large to read. Choose a file smaller than 512 MB."},
        {"a text file over 64 MB", sparse("huge.txt", (64ull << 20) + 1),
         "This text file is too large to import. Choose a file smaller than 64 MB."},
        // Read up to the NUL, this would be the readable notes.txt as a PDF.
        {"a NUL inside the path", fs::path(file("notes.txt", "words").string() + std::string("\0.pdf", 5)),
         "the file path holds a NUL character"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // All failures share one prefix, whether they come from the path, the file type, the size
        // or the content.
        EXPECT_EQ(extract(row.path), "error: Could not read document: " + row.expected);
    }
}

}  // namespace
}  // namespace app::testing
