#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testsupport/testsupport.h"

namespace {
std::string pragma_text(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
}
}  // namespace

TEST(LibraryDb, OpensAFileInWalModeWithForeignKeys) {
    testsupport::TempDir dir;
    auto db = store::LibraryDb::open(dir / "study.sqlite3");
    ASSERT_TRUE(db) << db.error().render();
    EXPECT_EQ(pragma_text(db->handle(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma_text(db->handle(), "PRAGMA foreign_keys"), "1");
}

TEST(LibraryDb, AnUnopenablePathIsAnError) {
    testsupport::TempDir dir;
    auto db = store::LibraryDb::open(dir / "no-such-folder" / "study.sqlite3");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "Could not open the study library.");
    EXPECT_TRUE(db.error().code.has_value());
}
