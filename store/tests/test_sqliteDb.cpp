// The SQLite layer against real database files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sqliteDb.h"

namespace fs = std::filesystem;

namespace {

class SqliteDb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sqliteDb-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string file(const char* name) const { return (dir / name).string(); }

  fs::path dir;
};

TEST_F(SqliteDb, values_of_every_kind_go_in_and_come_back) {
  sqlite::Database db(file("a.db"));
  // A column without a type keeps a double bit for bit; REAL affinity would store -0.0 as
  // the integer 0.
  db.exec("CREATE TABLE t(i INTEGER, r, s TEXT, b BLOB, n)");
  sqlite::Statement ins = db.prepare("INSERT INTO t VALUES(?, ?, ?, ?, ?)");
  const std::vector<uint8_t> bytes{0, 1, 0xff};
  ins.run(int64_t{-9007199254740993}, -0.0, std::string_view("Vrms(V)\0x", 9), bytes, nullptr);
  ins.run(7, 230.125, "second", std::vector<uint8_t>{}, nullptr);
  EXPECT_EQ(db.lastInsertRowId(), 2);

  sqlite::Statement sel = db.prepare("SELECT i, r, s, b, n FROM t ORDER BY rowid");
  ASSERT_TRUE(sel.step());
  EXPECT_EQ(sel.columnCount(), 5);
  EXPECT_EQ(sel.int64(0), -9007199254740993);
  EXPECT_TRUE(std::signbit(sel.real(1)));
  EXPECT_EQ(sel.text(2), std::string("Vrms(V)\0x", 9));
  EXPECT_EQ(sel.blob(3), bytes);
  EXPECT_TRUE(sel.isNull(4));
  ASSERT_TRUE(sel.step());
  EXPECT_EQ(sel.text(2), "second");
  EXPECT_FALSE(sel.step());
  sel.reset();  // and it runs again
  EXPECT_TRUE(sel.step());
}

TEST_F(SqliteDb, opens_in_wal_mode_with_full_sync) {
  sqlite::Database db(file("w.db"));
  db.exec("CREATE TABLE t(x)");
  sqlite::Statement mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");
  sqlite::Statement sync = db.prepare("PRAGMA synchronous");
  ASSERT_TRUE(sync.step());
  EXPECT_EQ(sync.int64(0), 2);  // FULL
  EXPECT_TRUE(fs::exists(file("w.db-wal")));
}

TEST_F(SqliteDb, a_new_database_takes_the_page_size_asked_for) {
  for (int size : {1024, 8192}) {
    const std::string path = file(("p" + std::to_string(size) + ".db").c_str());
    {
      sqlite::Database db(path, {.pageSize = size});
      db.exec("CREATE TABLE t(x)");
    }
    sqlite::Database again(path, {.pageSize = 512});  // too late for an existing one
    sqlite::Statement ps = again.prepare("PRAGMA page_size");
    ASSERT_TRUE(ps.step());
    EXPECT_EQ(ps.int64(0), size);
  }
}

TEST_F(SqliteDb, a_committed_transaction_is_seen_by_another_connection_a_dropped_one_is_not) {
  sqlite::Database writer(file("t.db"));
  writer.exec("CREATE TABLE t(x)");
  sqlite::Statement ins = writer.prepare("INSERT INTO t VALUES(?)");
  {
    sqlite::Transaction tx(writer);
    ins.run(1);
    ins.run(2);
    tx.commit();
    EXPECT_FALSE(tx.active());
  }
  {
    sqlite::Transaction tx(writer);
    ins.run(3);
    EXPECT_TRUE(writer.inTransaction());
  }  // rolled back here
  EXPECT_FALSE(writer.inTransaction());

  sqlite::Database reader(file("t.db"), {.readOnly = true});
  sqlite::Statement sum = reader.prepare("SELECT count(*), sum(x) FROM t");
  ASSERT_TRUE(sum.step());
  EXPECT_EQ(sum.int64(0), 2);
  EXPECT_EQ(sum.int64(1), 3);
}

TEST_F(SqliteDb, errors_carry_sqlites_message_and_code) {
  sqlite::Database db(file("e.db"));
  db.exec("CREATE TABLE t(x UNIQUE)");
  try {
    db.prepare("SELEC 1");
    FAIL() << "no error";
  } catch (const sqlite::Error& e) {
    EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
    EXPECT_EQ(e.primaryCode(), SQLITE_ERROR);
  }
  sqlite::Statement ins = db.prepare("INSERT INTO t VALUES(?)");
  ins.run(1);
  try {
    ins.run(1);
    FAIL() << "no error";
  } catch (const sqlite::Error& e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed: t.x"), std::string::npos) << e.what();
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_UNIQUE);
  }
  ins.run(2);  // the statement is usable after the failure

  EXPECT_THROW(ins.bind(9, 1), sqlite::Error);  // no such parameter
}

TEST_F(SqliteDb, a_database_that_cannot_be_opened_says_why) {
  try {
    sqlite::Database db(file("missing/x.db"));
    FAIL() << "opened";
  } catch (const sqlite::Error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("cannot open " + file("missing/x.db") + ": "), std::string::npos) << what;
    EXPECT_EQ(e.primaryCode(), SQLITE_CANTOPEN);
    EXPECT_EQ(e.systemErrno(), ENOENT);
    EXPECT_NE(what.find("No such file or directory"), std::string::npos) << what;
  }
  EXPECT_THROW(sqlite::Database(file("none.db"), {.readOnly = true}), sqlite::Error);
  EXPECT_FALSE(fs::exists(file("none.db")));
}

TEST_F(SqliteDb, a_full_database_fails_the_write_and_keeps_what_was_committed) {
  sqlite::Database db(file("f.db"));
  db.exec("CREATE TABLE t(x BLOB)");
  sqlite::Statement ins = db.prepare("INSERT INTO t VALUES(?)");
  ins.run(std::vector<uint8_t>(100, 1));
  sqlite::Statement pages = db.prepare("PRAGMA page_count");
  ASSERT_TRUE(pages.step());
  db.exec("PRAGMA max_page_count=" + std::to_string(pages.int64(0) + 2));
  try {
    sqlite::Transaction tx(db);
    for (int i = 0; i < 100; ++i) ins.run(std::vector<uint8_t>(4000, 2));
    tx.commit();
    FAIL() << "no error";
  } catch (const sqlite::Error& e) {
    EXPECT_EQ(e.primaryCode(), SQLITE_FULL) << e.what();
    EXPECT_NE(std::string(e.what()).find("database or disk is full"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(db.inTransaction());
  sqlite::Statement count = db.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.int64(0), 1);
}

TEST_F(SqliteDb, a_read_only_connection_refuses_writes) {
  { sqlite::Database(file("r.db")).exec("CREATE TABLE t(x)"); }
  sqlite::Database db(file("r.db"), {.readOnly = true});
  try {
    db.exec("INSERT INTO t VALUES(1)");
    FAIL() << "written";
  } catch (const sqlite::Error& e) {
    EXPECT_EQ(e.primaryCode(), SQLITE_READONLY) << e.what();
  }
}

TEST_F(SqliteDb, checkpoint_empties_the_wal_and_handles_move) {
  sqlite::Database a(file("c.db"));
  a.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1)");
  EXPECT_GT(fs::file_size(file("c.db-wal")), 0u);
  sqlite::Database b(std::move(a));
  b.checkpoint();
  EXPECT_EQ(fs::file_size(file("c.db-wal")), 0u);
  sqlite::Statement s = b.prepare("SELECT x FROM t");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.int64(0), 1);
}

TEST_F(SqliteDb, files_are_created_with_the_process_umask) {
  const auto modeOf = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  };
  for (const auto& [mask, mode] : {std::pair<mode_t, mode_t>{002, 0664}, {027, 0640}}) {
    const mode_t old = umask(mask);
    const std::string path = file(("u" + std::to_string(mask) + ".db").c_str());
    {
      sqlite::Database db(path);
      db.exec("CREATE TABLE t(x)");
      EXPECT_EQ(modeOf(path), mode);
      EXPECT_EQ(modeOf(path + "-wal"), mode);
    }
    umask(old);
  }
}

// Record locks this process holds on the file `path`, as /proc/locks lists them (read
// without opening the file: closing a descriptor of it would drop them).
int locksHeldOn(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  std::ifstream in("/proc/locks");
  const std::string pid = std::to_string(getpid());
  const std::string inode = ":" + std::to_string(st.st_ino);
  int held = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, kind, advisory, mode, owner, where;
    fields >> id >> kind >> advisory >> mode >> owner >> where;
    if (kind == "POSIX" && owner == pid && where.size() > inode.size() &&
        where.compare(where.size() - inode.size(), inode.size(), inode) == 0) {
      ++held;
    }
  }
  return held;
}

// A second connection to a file, read-write and allowed to create it, drops none of the first's
// locks; so a reader in another process that closes does not take the WAL for its own and
// delete it.
TEST_F(SqliteDb, another_connection_leaves_the_first_ones_locks_alone) {
  const std::string path = file("l.db");
  sqlite::Database a(path);
  a.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1)");
  const int before = locksHeldOn(path);
  ASSERT_GT(before, 0);
  {
    sqlite::Database b(path);
    EXPECT_EQ(locksHeldOn(path), before);
    sqlite::Database c(path, {.create = false});
    EXPECT_EQ(locksHeldOn(path), before);
  }
  EXPECT_EQ(locksHeldOn(path), before);
  const std::string reader = "sqlite3 '" + path + "' 'CREATE TABLE IF NOT EXISTS mine(y); INSERT INTO mine VALUES(2);"
                             " SELECT count(*) FROM t' >/dev/null";
  ASSERT_EQ(std::system(reader.c_str()), 0);
  EXPECT_TRUE(fs::exists(path + "-wal"));
  a.exec("INSERT INTO t VALUES(3)");
  sqlite::Database d(path, {.readOnly = true, .wal = false});
  sqlite::Statement n = d.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(n.step());
  EXPECT_EQ(n.int64(0), 2);
}

// What an open is refused for is said with the OS's reason, though the file is never opened
// but by SQLite (which falls back to reading a file it may not write).
TEST_F(SqliteDb, a_file_it_may_not_write_is_refused_with_the_reason) {
  const std::string path = file("ro.db");
  { sqlite::Database(path).exec("CREATE TABLE t(x)"); }
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    try {
      sqlite::Database db(path);
      FAIL() << "opened";
    } catch (const sqlite::Error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open " + path + ": Permission denied");
      EXPECT_EQ(e.systemErrno(), EACCES);
    }
    sqlite::Database reader(path, {.readOnly = true, .wal = false});
  }
  try {
    sqlite::Database db(dir.string());
    FAIL() << "opened";
  } catch (const sqlite::Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + dir.string() + ": Is a directory");
  }
  EXPECT_THROW(sqlite::Database(file("none.db"), {.create = false}), sqlite::Error);
  EXPECT_FALSE(fs::exists(file("none.db")));
}

}  // namespace
