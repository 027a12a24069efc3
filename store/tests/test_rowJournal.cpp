// The row journal on real files, with real processes that die without closing it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rowJournal.h"

namespace fs = std::filesystem;

namespace {

JournalRow row(int i) {
  JournalRow r;
  r.utcMs = 1741356330000 + 1000 * i;
  r.utcOffsetS = 3600;
  r.values = {230.0 + i, 5.0, 50.0, -1150.0 - i, -200.0, 1167.262, 0.985};
  return r;
}

std::vector<JournalRow> rows(int from, int to) {
  std::vector<JournalRow> out;
  for (int i = from; i < to; ++i) out.push_back(row(i));
  return out;
}

std::vector<JournalRow> readAll(RowJournal& j) {
  std::vector<JournalRow> out;
  RowJournal::Reader r = j.read();
  JournalRow x;
  while (r.next(x)) out.push_back(x);
  return out;
}

// Runs body in a child process that ends with _exit, as a killed program ends: nothing is
// closed, checkpointed or unlocked by the program itself.
template <class Body>
void inChild(Body body) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      body();
    } catch (...) {
      _exit(2);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rowJournal-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir;
};

TEST_F(Journal, rows_come_back_in_order_bit_for_bit) {
  auto j = RowJournal::create(dir, "2025-03-07-14-05-meterData");
  EXPECT_EQ(j->path(), dir + "/2025-03-07-14-05-meterData.journal");
  std::vector<JournalRow> in = rows(0, 5);
  in[2].values = {0.0, -0.0, 655.35, -18014398509481984.0, 1e-3, 429496.729, 0.0};
  in[3].utcOffsetS = -34200;
  j->append(std::span(in).first(2));
  j->append(std::span(in).subspan(2));
  EXPECT_EQ(j->rows(), 5u);
  const std::vector<JournalRow> out = readAll(*j);
  ASSERT_EQ(out, in);
  EXPECT_TRUE(std::signbit(out[2].values[1]));
}

TEST_F(Journal, names_are_never_shared_and_files_follow_the_umask) {
  const mode_t old = umask(002);
  auto a = RowJournal::create(dir, "stem");
  auto b = RowJournal::create(dir, "stem");
  umask(old);
  EXPECT_EQ(a->path(), dir + "/stem.journal");
  EXPECT_EQ(b->path(), dir + "/stem-2.journal");
  struct stat st {};
  ASSERT_EQ(stat(a->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  EXPECT_EQ(RowJournal::findIn(dir), (std::vector<std::string>{dir + "/stem-2.journal", dir + "/stem.journal"}));
}

TEST_F(Journal, a_journal_in_use_is_not_adopted_here_or_by_another_process) {
  auto live = RowJournal::create(dir, "stem");
  live->append(rows(0, 2));
  EXPECT_EQ(RowJournal::adopt(live->path()), nullptr);
  // The failed attempt did not disturb the live journal's own locks.
  live->append(rows(2, 3));
  const std::string path = live->path();
  inChild([&] {
    if (RowJournal::adopt(path) != nullptr) throw 1;
  });
  live.reset();  // closed: free for anyone now
  auto taken = RowJournal::adopt(path);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->stem(), "stem");
  EXPECT_EQ(readAll(*taken), rows(0, 3));
}

TEST_F(Journal, rows_of_a_killed_process_are_there_for_the_next) {
  inChild([&] {
    auto j = RowJournal::create(dir, "stem");
    j->append(rows(0, 3));
    j->append(rows(3, 4));
    j.release();  // dies holding it, WAL not checkpointed
  });
  EXPECT_TRUE(fs::exists(dir + "/stem.journal-wal"));
  auto j = RowJournal::adopt(dir + "/stem.journal");
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->rows(), 4u);
  EXPECT_EQ(readAll(*j), rows(0, 4));
}

TEST_F(Journal, a_torn_last_write_loses_only_that_write) {
  inChild([&] {
    auto j = RowJournal::create(dir, "stem");
    j->append(rows(0, 3));
    j->append(rows(3, 5));
    j.release();
  });
  // The power went while the last commit's frames were being written.
  const std::string wal = dir + "/stem.journal-wal";
  const auto size = fs::file_size(wal);
  for (const auto cut : {std::uintmax_t{10}, std::uintmax_t{600}}) {
    fs::copy_file(wal, wal + ".keep", fs::copy_options::overwrite_existing);
    fs::copy_file(dir + "/stem.journal", dir + "/keep", fs::copy_options::overwrite_existing);
    fs::resize_file(wal, size - cut);
    {
      auto j = RowJournal::adopt(dir + "/stem.journal");
      ASSERT_NE(j, nullptr);
      EXPECT_EQ(readAll(*j), rows(0, 3)) << "cut " << cut;
    }
    fs::rename(wal + ".keep", wal);
    fs::rename(dir + "/keep", dir + "/stem.journal");
  }
}

TEST_F(Journal, remove_deletes_every_file_of_it) {
  auto j = RowJournal::create(dir, "stem");
  j->append(rows(0, 2));
  fs::path other = fs::path(dir) / "note.txt";
  { std::ofstream(other) << "x"; }
  j->remove();
  j.reset();
  EXPECT_EQ(names(), std::vector<std::string>{"note.txt"});
}

TEST_F(Journal, a_new_journal_ignores_a_stale_wal_of_its_name) {
  inChild([&] {
    auto j = RowJournal::create(dir, "stem");
    j->append(rows(0, 3));
    j.release();
  });
  // The database went missing, its WAL stayed.
  fs::remove(dir + "/stem.journal");
  auto j = RowJournal::create(dir, "stem");
  EXPECT_EQ(j->rows(), 0u);
  EXPECT_TRUE(readAll(*j).empty());
}

TEST_F(Journal, other_files_are_not_journals) {
  { std::ofstream(dir + "/notes.journal") << "plain text, not a database at all"; }
  EXPECT_THROW(RowJournal::adopt(dir + "/notes.journal"), sqlite::Error);
  {
    sqlite::Database other(dir + "/other.journal");
    other.exec("CREATE TABLE t(x)");
  }
  EXPECT_EQ(RowJournal::adopt(dir + "/other.journal"), nullptr);
  EXPECT_EQ(RowJournal::adopt(dir + "/missing.journal"), nullptr);
}

TEST_F(Journal, a_journal_that_cannot_be_created_says_why) {
  try {
    RowJournal::create(dir + "/missing", "stem");
    FAIL() << "created";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

}  // namespace
