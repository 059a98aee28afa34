// The document dialog and the import command on a real library file: reuse by content, the private
// copy, extensions and formats, outside paths that are no regular files, the source language, and
// the background recognition an import starts.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dispatch/tests/import_fixture.h"
#include "testsupport/pdf_fixtures.h"

namespace app::testing {
namespace {

namespace fs = std::filesystem;

const std::string english_text =
    "Rivers shape the land. They carry water, sand and stones from the hills to the sea, and over many "
    "years they cut deep valleys into the rock. People have always settled beside rivers because they "
    "bring water for farms, fish for food and an easy road for boats.\n";

// The private copy of a file with this content.
fs::path copy_of(const fs::path& data, const std::string& bytes, const std::string& extension) {
    return data / "downloaded_sources" / (base::sha256_hex(bytes) + "." + extension);
}

class ImportCommandTest : public ImportTest {
protected:
    fs::path data() const { return temp / "data"; }
    // A text document of its own; the name carries the extension.
    fs::path text_file(const std::string& name, const std::string& bytes = english_text) {
        const fs::path path = temp / name;
        testsupport::write_text_file(path, bytes);
        return path;
    }
};

// ---- The open-file dialog ----------------------------------------------------------------------------

class ScriptedDialog final : public FileDialog {
public:
    FileDialogAnswer answer;
    std::vector<FileFilter> shown;
    FileDialogAnswer choose_file(const std::vector<FileFilter>& filters) override {
        shown = filters;
        return answer;
    }
};

TEST_F(ImportCommandTest, ChooseDocumentShowsTheFourFiltersAndAnswersWhatTheDialogGave) {
    ScriptedDialog dialog;
    handle.file_dialog = &dialog;
    using Kind = FileDialogAnswer::Kind;
    struct Row {
        const char* name;
        FileDialogAnswer answer;
        std::string reply;
    };
    const Row rows[] = {
        {"dismissed", {Kind::Dismissed, {}, {}}, "null"},
        {"chosen", {Kind::Chosen, "/home/learner/Books/Rivers \"1\".pdf", {}},
         R"("/home/learner/Books/Rivers \"1\".pdf")"},
        {"a name that is no valid text", {Kind::Chosen, "/books/caf\xE9.pdf", {}}, "\"/books/caf\xEF\xBF\xBD.pdf\""},
        {"no file-system path", {Kind::NoPath, {}, "sftp://host/book.pdf is not on this computer"},
         "error: Cannot access the selected file: sftp://host/book.pdf is not on this computer"},
        {"closed", {Kind::Closed, {}, "the window went away"},
         "error: File dialog cancelled or closed: the window went away"},
    };
    // The dialog never needs the runtime slot: it answers while another command holds it.
    AppState::Hold held = state.hold();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        dialog.answer = row.answer;
        EXPECT_EQ(reply("choose_document", "{}"), row.reply);
    }
    const std::vector<std::pair<std::string, std::vector<std::string>>> filters = {
        {"Study documents (*.pdf, *.txt, *.md)", {"pdf", "txt", "md", "markdown", "text"}},
        {"PDF documents (*.pdf)", {"pdf"}},
        {"Text and notes (*.txt, *.md)", {"txt", "md", "markdown", "text"}},
        {"All files (*.*)", {"*"}},
    };
    ASSERT_EQ(dialog.shown.size(), filters.size());
    for (std::size_t i = 0; i < filters.size(); ++i) {
        EXPECT_EQ(dialog.shown[i].label, filters[i].first);
        EXPECT_EQ(dialog.shown[i].extensions, filters[i].second);
    }
    handle.file_dialog = nullptr;
    EXPECT_EQ(reply("choose_document", "{}"), "error: File dialog cancelled or closed: no file dialog here");
}

// ---- Reuse and the private copy --------------------------------------------------------------------

TEST_F(ImportCommandTest, TheSameFileTwiceAnswersTheSameBookAndWritesNothing) {
    const fs::path source = text_file("rivers.txt");
    const std::int64_t book = imported(source);
    const fs::path copy = copy_of(data(), english_text, "txt");
    EXPECT_EQ(base::read_file(copy).value(), english_text);
    EXPECT_EQ(store::get_book_summary(db(), book).value()->source_path, copy.string());

    const int changes = total_changes();
    EXPECT_EQ(imported(source), book);
    EXPECT_EQ(total_changes(), changes);
    // Another file with the same bytes is the same book too.
    EXPECT_EQ(imported(text_file("copy of rivers.txt")), book);
    EXPECT_EQ(total_changes(), changes);
}

TEST_F(ImportCommandTest, AReusedPdfStillStartsItsRecognition) {
    model_answers([](const testsupport::HttpRequest&) { return "[]"; });
    const fs::path source = temp / "scan.pdf";
    testsupport::make_scanned_pdf(source, {{{"Glaciers"}}, {{"Volcanoes"}}});
    const std::int64_t book = imported(source);
    drain();
    const store::BookPage second = pages(book).at(1);
    ASSERT_NE(second.text.find("Volcanoes"), std::string::npos) << second.text;
    // The second page as if its recognition had never run.
    ASSERT_TRUE(store::set_page_text(db(), second.id, ""));
    ASSERT_TRUE(store::put_setting(db(), "vision_ocr_updated_v1_" + std::to_string(second.id), "0"));
    events.clear();

    const int changes = total_changes();
    EXPECT_EQ(imported(source), book);
    EXPECT_EQ(total_changes(), changes);
    drain();
    EXPECT_NE(pages(book).at(1).text.find("Volcanoes"), std::string::npos);
    const std::string book_id = std::to_string(book);
    EXPECT_EQ(events.events(), (std::vector<SeenEvent>{{"book:ocr-ready", book_id},
                                                       {"book:ocr-progress", R"({"bookId":)" + book_id +
                                                                                 R"(,"done":1,"total":1})"},
                                                       {"book:ocr-ready", book_id}}));
}

TEST_F(ImportCommandTest, ADeletedBookOrAMissingCopyIsRegisteredAgain) {
    const fs::path source = text_file("rivers.txt");
    const std::int64_t book = imported(source);
    const fs::path copy = copy_of(data(), english_text, "txt");

    // A title of "Deleted book" is never reused as it stands.
    ASSERT_TRUE(store::set_book_title_by_user(db(), book, "Deleted book"));
    int changes = total_changes();
    EXPECT_EQ(imported(source), book);
    EXPECT_GT(total_changes(), changes);
    EXPECT_EQ(store::get_book_summary(db(), book).value()->title, "rivers");

    // A deleted private copy is written anew.
    fs::remove(copy);
    changes = total_changes();
    EXPECT_EQ(imported(source), book);
    EXPECT_GT(total_changes(), changes);
    EXPECT_EQ(base::read_file(copy).value(), english_text);
}

// The id of a process that has ended: its temporary files have no writer any more.
pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// A thread of this process: kill(2) answers for its id as for a running process's.
class LiveThread {
public:
    LiveThread() : m_thread([this] {
        m_id.set_value(::gettid());
        m_stop.get_future().wait();
    }) {}
    ~LiveThread() {
        m_stop.set_value();
        m_thread.join();
    }
    pid_t id() { return m_id.get_future().get(); }

private:
    std::promise<pid_t> m_id;
    std::promise<void> m_stop;
    std::thread m_thread;
};

// Another process holding the lock on a file as its writer does while it writes; it lets go and
// ends when this goes away.
class LockingProcess {
public:
    explicit LockingProcess(const fs::path& file) {
        int ready[2], release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(file.c_str(), O_RDONLY);
            const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
            (void)!::write(ready[1], &held, 1);
            char byte;
            while (::read(release[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char held = '0';
        EXPECT_EQ(::read(ready[0], &held, 1), 1);
        EXPECT_EQ(held, '1');
        ::close(ready[0]);
    }
    ~LockingProcess() {
        ::close(m_release);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
};

TEST_F(ImportCommandTest, LeftoverCopiesOfEndedWritersAreSettledAndNothingElseIsTouched) {
    const fs::path folder = data() / "downloaded_sources";
    const pid_t ended = ended_process();
    const auto temporary = [&](const std::string& bytes, pid_t writer) {
        return folder / ("." + base::sha256_hex(bytes) + "." + std::to_string(writer) + ".1700000000000000000.tmp");
    };
    // A book registered from its copy's temporary name; the kill came before the rename.
    const std::string awaited = "Notes whose book exists.";
    const fs::path awaited_temporary = temporary(awaited, ended);
    testsupport::write_text_file(awaited_temporary, awaited);
    const fs::path awaited_copy = copy_of(data(), awaited, "md");
    ASSERT_TRUE(store::import_book_from(db(), "Notes", awaited_copy.string(), awaited_temporary.string(), "txt",
                                        {"Notes whose book exists."}, {}));
    // Half a copy of a book that is there and lacks its copy: its content is not the book's.
    const std::string second = "A second book, copied only in part.";
    const fs::path second_source = text_file("second.txt", second);
    ASSERT_TRUE(store::import_book_from(db(), "Second", copy_of(data(), second, "txt").string(),
                                        second_source.string(), "txt", {second}, {}));
    const fs::path half = temporary(second, ended);
    testsupport::write_text_file(half, second.substr(0, 10));

    // A writer of this process, still holding the copy it wrote.
    const std::string writing = "Still writing.";
    const fs::path written = folder / ("." + base::sha256_hex(writing) + "." + std::to_string(::getpid()) + ".1.tmp");
    const base::WriterLock held = base::write_new_file_from(written, [&, done = false](std::span<char> buffer) mutable
                                                            -> base::Result<std::size_t> {
                                       if (std::exchange(done, true)) return 0;
                                       return writing.copy(buffer.data(), buffer.size());
                                   }).value();
    // Another process writing a copy; the number in the name is its own.
    const std::string other = "Another writer.";
    const fs::path other_writes = folder / ("." + base::sha256_hex(other) + ".0.1.tmp");
    testsupport::write_text_file(other_writes, other);
    const LockingProcess other_writer(other_writes);
    const fs::path other_copy = temporary(other, other_writer.pid());
    fs::rename(other_writes, other_copy);
    // The killed writer's number now names a thread of the program that starts.
    LiveThread thread;
    const fs::path thread_named = temporary("Left by a killed import.", thread.id());

    const std::string kept_restore = "A restored book whose merge failed.";
    struct Row {
        const char* name;
        fs::path path;
        std::string bytes;
        bool stays;
    };
    const Row rows[] = {
        {"no book names it", temporary("Orphaned notes.", ended), "Orphaned notes.", false},
        {"half a copy", half, second.substr(0, 10), false},
        {"its number is a thread of this process", thread_named, "Left by a killed import.", false},
        {"its number is this process's, and nothing holds it", temporary("Not written now.", ::getpid()),
         "Not written now.", false},
        {"this process is writing it", written, writing, true},
        {"another process is writing it", other_copy, other, true},
        {"kept by a failed restore", copy_of(data(), kept_restore, "pdf"), kept_restore, true},
        {"not a copy's temporary name", folder / ".notes.tmp", "Some notes.", true},
    };
    for (const Row& row : rows)
        if (row.path != half && !fs::exists(row.path)) testsupport::write_text_file(row.path, row.bytes);

    detail::settle_private_copies(folder, library);
    EXPECT_EQ(base::read_file(awaited_copy).value_or("<none>"), awaited);
    EXPECT_FALSE(fs::exists(awaited_temporary));
    EXPECT_FALSE(fs::exists(copy_of(data(), second, "txt")));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fs::exists(row.path), row.stays);
    }
}

// Puts a folder where the copy goes as soon as the library writes a book row: the copy's rename after
// the book's registration then fails (a folder in the way fails it for root too).
void block_copy_once_registered(store::LibraryDb& db, fs::path& copy) {
    sqlite3_update_hook(
        db.handle(),
        [](void* data, int, const char*, const char* table, sqlite3_int64) {
            std::error_code ignored;
            if (std::string_view(table) == "book") fs::create_directories(*static_cast<fs::path*>(data), ignored);
        },
        &copy);
}

TEST_F(ImportCommandTest, ACopyThatCannotTakeItsNameLeavesNoBookWithoutItsFile) {
    const fs::path folder = data() / "downloaded_sources";
    fs::path copy = copy_of(data(), english_text, "txt");
    const fs::path source = text_file("rivers.txt");
    const auto leftovers = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path() != copy) found.push_back(entry.path());
        return found;
    };

    // A new book is taken back with its copy: it is absent.
    block_copy_once_registered(db(), copy);
    EXPECT_EQ(import(source),
              "error: Import failed: the book's file could not be put in place (Is a directory), so the book was not "
              "added.");
    sqlite3_update_hook(db().handle(), nullptr, nullptr);
    EXPECT_EQ(store::find_book_by_source_hash(db(), base::sha256_hex(english_text)).value(), std::nullopt);
    EXPECT_EQ(query_text("SELECT count(*) FROM book"), "0");
    EXPECT_EQ(leftovers(), std::vector<fs::path>());

    // A book that was there, its copy lost, keeps its row; its new copy waits under its temporary name
    // and is put in place at the next start, once nothing is in the way: the book opens.
    fs::remove(copy);
    const std::int64_t book = imported(source);
    fs::remove(copy);
    block_copy_once_registered(db(), copy);
    EXPECT_EQ(import(source),
              "error: Import failed: the book's file could not be put in place (Is a directory). It will be put in "
              "place the next time Brindlemoor starts.");
    sqlite3_update_hook(db().handle(), nullptr, nullptr);
    EXPECT_EQ(store::find_book_by_source_hash(db(), base::sha256_hex(english_text)).value(), book);
    const std::vector<fs::path> waiting = leftovers();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(base::read_file(waiting.front()).value(), english_text);

    fs::remove(copy);
    // At the next start this process has ended: its copy is named as an ended writer's.
    const std::string name = waiting.front().filename().string();
    const std::size_t pid = name.find('.', 1) + 1;
    const fs::path ended = folder / (name.substr(0, pid) + std::to_string(ended_process()) +
                                     name.substr(name.find('.', pid)));
    fs::rename(waiting.front(), ended);
    detail::settle_private_copies(folder, library);
    EXPECT_EQ(store::get_book_source_path(db(), book).value(), copy.string());
    EXPECT_EQ(base::read_file(copy).value_or("<none>"), english_text);
    EXPECT_EQ(leftovers(), std::vector<fs::path>());
}

// While the book's row is written, the import's copy still has its temporary name: a start beside
// it (another instance's) finds its writer running and leaves it.
TEST_F(ImportCommandTest, AnImportHoldsItsCopyUntilTheCopyIsInPlace) {
    const fs::path folder = data() / "downloaded_sources";
    struct Seen {
        fs::path folder;
        std::vector<std::pair<std::string, bool>> temporaries;  // name, claimed by a start
    } seen{folder, {}};
    sqlite3_update_hook(
        db().handle(),
        [](void* data, int, const char*, const char* table, sqlite3_int64) {
            auto& seen = *static_cast<Seen*>(data);
            if (std::string_view(table) != "book") return;
            for (const auto& entry : fs::directory_iterator(seen.folder)) {
                const std::string name = entry.path().filename().string();
                if (!name.ends_with(".tmp")) continue;
                seen.temporaries.emplace_back(name, base::claim_abandoned_file(entry.path(), 1).has_value());
            }
        },
        &seen);
    const fs::path source = text_file("rivers.txt");
    (void)imported(source);
    sqlite3_update_hook(db().handle(), nullptr, nullptr);
    ASSERT_EQ(seen.temporaries.size(), 1u);
    EXPECT_FALSE(seen.temporaries.front().second) << seen.temporaries.front().first;
    EXPECT_EQ(base::read_file(copy_of(data(), english_text, "txt")).value_or("<none>"), english_text);
}

TEST_F(ImportCommandTest, AnAlteredCopyIsReportedAndLeftAlone) {
    const fs::path source = text_file("rivers.txt");
    (void)imported(source);
    const fs::path copy = copy_of(data(), english_text, "txt");
    testsupport::write_text_file(copy, "tampered");
    const int changes = total_changes();
    EXPECT_EQ(import(source), "error: Import failed: the local copy of this document is damaged.");
    EXPECT_EQ(base::read_file(copy).value(), "tampered");
    EXPECT_EQ(total_changes(), changes);
}

TEST_F(ImportCommandTest, TheExtensionNamesTheCopyAndTheFormat) {
    struct Row {
        const char* file;
        const char* copy_extension;
        const char* format;
    };
    const Row rows[] = {
        {"NOTES.MD", "md", "txt"}, {"Notes.Markdown", "markdown", "txt"}, {"notes.TEXT", "text", "txt"}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const std::string bytes = "# Rivers\n\n" + english_text + std::to_string(++n);
        const std::int64_t book = imported(text_file(row.file, bytes));
        const fs::path copy = copy_of(data(), bytes, row.copy_extension);
        EXPECT_TRUE(fs::is_regular_file(copy));
        EXPECT_EQ(store::get_book_summary(db(), book).value()->source_path, copy.string());
        EXPECT_EQ(query_text("SELECT format FROM book WHERE id = " + std::to_string(book)), row.format);
    }
}

TEST_F(ImportCommandTest, WhatCannotBeImportedIsRefusedBeforeAnythingIsCopied) {
    const fs::path fifo = temp / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = temp / "folder.pdf";
    fs::create_directory(folder);
    const fs::path linked_fifo = temp / "linked pipe.txt";
    fs::create_symlink(fifo, linked_fifo);
    const std::string unsupported =
        "error: Import failed: Unsupported file type. Choose a PDF, TXT, or Markdown (MD) file.";
    struct Row {
        const char* name;
        fs::path path;
        std::string reply;
    };
    const Row rows[] = {
        {"no extension", text_file("README"), unsupported},
        {"another extension", text_file("rivers.docx"), unsupported},
        // A FIFO would hold the reading thread until a writer came: it is refused at once.
        {"a FIFO", fifo, "error: Import failed: the selected item is not a regular file"},
        {"a link to a FIFO", linked_fifo, "error: Import failed: the selected item is not a regular file"},
        {"a folder", folder, "error: Import failed: the selected item is not a regular file"},
        {"a device", "/dev/zero", "error: Import failed: the selected item is not a regular file"},
        {"missing", temp / "gone.txt", "error: Import failed: No such file or directory"},
        {"empty text", text_file("empty.txt", ""), "error: Import failed: The text file is empty."},
        // Cut at the NUL, this would import the readable normal.txt as a PDF.
        {"a NUL inside the path", fs::path(text_file("normal.txt").string() + std::string("\0.pdf", 5)),
         "error: Import failed: the file path holds a NUL character"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(import(row.path), row.reply);
    }
    EXPECT_FALSE(fs::exists(data() / "downloaded_sources") && !fs::is_empty(data() / "downloaded_sources"));
    // A link to a document imports the document.
    const fs::path linked = temp / "linked.txt";
    fs::create_symlink(text_file("rivers.txt"), linked);
    const std::int64_t book = imported(linked);
    EXPECT_EQ(store::get_book_summary(db(), book).value()->source_path, copy_of(data(), english_text, "txt").string());
}

TEST_F(ImportCommandTest, FailuresBeforeTheBodyAndOfTheLibrary) {
    const fs::path source = text_file("rivers.txt");
    library->failed = true;
    EXPECT_EQ(import(source), "error: Import failed: library lock failed");
    library->failed = false;
    runtime->throws["narration_context"] = true;
    EXPECT_EQ(import(source).rfind("error: Background task failed: ", 0), 0u);
    (void)state.replace(nullptr);
    EXPECT_EQ(import(source), "error: Start the runtime first.");
    EXPECT_EQ(reply("import_document", "{}"),
              "error: invalid args `path` for command `import_document`: command import_document missing required key "
              "path");
}

TEST_F(ImportCommandTest, TheSourceLanguageAndTheOutlineSwitchAreStored) {
    const fs::path legacy = temp / "legacy.pdf";
    make_legacy_font_pdf(legacy);
    const std::int64_t hindi_book = imported(legacy);
    EXPECT_EQ(setting("book_source_language_" + std::to_string(hindi_book)), "hin");
    // A PDF without contents of its own waits for a model outline; a text file never does.
    EXPECT_EQ(setting("ai_outline_pending_v1_" + std::to_string(hindi_book)), "1");

    std::string english;
    for (int i = 0; i < 6; ++i) english += english_text;
    const std::int64_t english_book = imported(text_file("rivers.txt", english));
    EXPECT_EQ(setting("book_source_language_" + std::to_string(english_book)), "eng");
    EXPECT_EQ(setting("ai_outline_pending_v1_" + std::to_string(english_book)), "0");
    drain();
}

TEST_F(ImportCommandTest, TheTasksOutliveTheRuntimeThatStartedThem) {
    model_answers([](const testsupport::HttpRequest&) { return "[]"; });
    const fs::path source = temp / "scan.pdf";
    testsupport::make_scanned_pdf(source, {{{"Glaciers", "Ice moves slowly"}}});
    // The recognition task waits at its first event until the runtime is gone.
    std::promise<void> runtime_gone;
    std::shared_future<void> gone = runtime_gone.get_future().share();
    events.on_emit = [gone](const SeenEvent&) {
        EXPECT_EQ(gone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    };
    const std::int64_t book = imported(source);
    (void)state.replace(nullptr);
    library.reset();
    narration.reset();
    runtime_gone.set_value();
    drain();
    auto db = store::open_library_db(temp / "data" / "study.sqlite3").value();
    EXPECT_NE(store::list_book_pages(db, book).value().front().text.find("Glaciers"), std::string::npos);
    const std::vector<SeenEvent> seen = events.events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (SeenEvent{"book:ocr-ready", std::to_string(book)}));
    EXPECT_EQ(log_text(), "");
}

// Encryption that any reader opens without a password keeps nothing from the import; a file that needs
// a password is refused, and no book is added for it.
TEST_F(ImportCommandTest, AnEncryptedPdfOpenToAnyoneImportsItsTextAndOneNeedingAPasswordIsRefused) {
    model_answers([](const testsupport::HttpRequest&) { return "[]"; });
    const std::vector<std::string> lines = {"Rivers carry water down to the sea.", "Clouds form over the warm ocean.",
                                            "Rain falls on the high hills."};
    testsupport::PdfSpec spec;
    for (const std::string& line : lines) spec.pages.push_back({.lines = {line}});
    const fs::path plain = temp / "plain.pdf";
    testsupport::make_pdf(plain, spec);
    struct Row {
        const char* name;
        fixtures::Cipher cipher;
    };
    for (const Row& row : {Row{"rc4-40", fixtures::Cipher::rc4_40}, Row{"rc4-128", fixtures::Cipher::rc4_128},
                           Row{"aes-128", fixtures::Cipher::aes_128}, Row{"aes-256", fixtures::Cipher::aes_256}}) {
        SCOPED_TRACE(row.name);
        const fs::path source = temp / (std::string(row.name) + ".pdf");
        fixtures::encrypt_pdf_for_anyone(plain, source, "owner secret", row.cipher);
        const std::int64_t book = imported(source);
        drain();
        std::vector<std::string> texts;
        for (const store::BookPage& page : pages(book)) texts.push_back(page.text);
        EXPECT_EQ(texts, lines);
    }

    const fs::path locked = temp / "locked.pdf";
    fixtures::encrypt_pdf(plain, locked, "secret");
    const std::string refused = import(locked);
    EXPECT_TRUE(refused.starts_with("error: Import failed: This PDF could not be read or has no pages: ")) << refused;
    EXPECT_TRUE(refused.ends_with("Document is encrypted")) << refused;
    EXPECT_EQ(store::find_book_by_source_hash(db(), base::sha256_hex_file(locked).value()).value(), std::nullopt);
    EXPECT_EQ(log_text(), "");
}

// A path reaches the OCR tool only as an argument: a data folder and a file name with quotes,
// spaces and a command substitution are read as they are, and nothing runs.
TEST_F(ImportCommandTest, PathsWithShellCharactersReachTheToolsAsTheyAre) {
    const fs::path folder = temp / "it's \"our\" $(touch INJECTED) data";
    open_library(folder / "study.sqlite3");
    model_answers([](const testsupport::HttpRequest&) { return "[]"; });
    const fs::path source = temp / "scan $(touch INJECTED) 'one'.pdf";
    testsupport::make_scanned_pdf(source, {{{"Volcanoes", "Lava flows downhill"}}});
    const std::int64_t book = imported(source);
    drain();
    const std::vector<store::BookPage> recognised = pages(book);
    ASSERT_EQ(recognised.size(), 1u);
    EXPECT_NE(recognised[0].text.find("Volcanoes"), std::string::npos) << recognised[0].text;
    EXPECT_EQ(store::get_book_summary(db(), book).value()->source_path,
              (folder / "downloaded_sources" / (base::sha256_hex_file(source).value() + ".pdf")).string());
    for (const fs::path& place : {fs::current_path(), temp.path(), folder, folder / "downloaded_sources"})
        EXPECT_FALSE(fs::exists(place / "INJECTED")) << place;
    EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace app::testing
