#include "rowJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {

// "acjl" in the database header: tells our journals from other files of that name.
constexpr int64_t kApplicationId = 0x61636a6c;
constexpr int64_t kFormat = 1;
// One small commit a second writes one page (plus a 24-byte frame header) to the WAL:
// 1 KiB pages keep that small; a row takes about 80 bytes.
constexpr int kPageSize = 1024;
// A checkpoint every 100 WAL frames (about 100 s at one commit a second) keeps the WAL,
// which is reused from its start after each one, at about 100 KiB.
constexpr int kCheckpointFrames = 100;
// Room for the WAL at its longest: the frames between checkpoints and a large commit.
constexpr uint64_t kWalReserve = (kCheckpointFrames + 64) * (kPageSize + 24) + 32;
// A row takes about 80 bytes in the database; room is held for 128, for the b-tree's
// interior pages and partly filled leaves.
constexpr uint64_t kReserveBytesPerRow = 128;

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string journalName(const std::string& dir, const std::string& stem, int n) {
  std::string name = dir + "/" + stem;
  if (n > 1) name += "-" + std::to_string(n);
  return name + RowJournal::kSuffix;
}

void unlinkQuietly(const std::string& path) { ::unlink(path.c_str()); }

// The WAL and shared-memory files SQLite keeps beside a database.
void unlinkCompanions(const std::string& path) {
  unlinkQuietly(path + "-wal");
  unlinkQuietly(path + "-shm");
}

// The journals this process has open, by file identity. Opening and closing another
// descriptor of one of them would drop the record locks SQLite holds on it, so adopt()
// must know them without opening them.
using FileId = std::pair<dev_t, ino_t>;
std::mutex heldMutex;
std::set<FileId> heldHere;

FileId idOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

void hold(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard lk(heldMutex);
  heldHere.insert(idOf(st));
}

void release(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard lk(heldMutex);
  heldHere.erase(idOf(st));
}

bool heldByThisProcess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::lock_guard lk(heldMutex);
  return heldHere.count(idOf(st)) > 0;
}

}  // namespace

bool isPlainStem(const std::string& stem) {
  // Room for "-99999.journal" and the "-wal" SQLite adds, within NAME_MAX (255).
  constexpr std::size_t kLongest = 200;
  if (stem.empty() || stem.size() > kLongest || stem[0] == '.') return false;
  for (const char c : stem)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

RowJournal::RowJournal(int lockFd, std::string path) : lockFd_(lockFd), path_(std::move(path)) { hold(lockFd_); }

RowJournal::~RowJournal() {
  // The database closes before the lock goes: closing any descriptor of the file would drop
  // the record locks SQLite holds on it, and the flock tells others the journal is in use.
  insert_.reset();
  db_.reset();
  if (walFd_ >= 0) ::close(walFd_);
  if (lockFd_ >= 0) {
    release(lockFd_);
    ::close(lockFd_);
  }
}

std::unique_ptr<RowJournal> RowJournal::create(const std::string& directory, const std::string& stem) {
  if (!isPlainStem(stem)) throw std::invalid_argument("not a plain file name: " + stem);
  for (int n = 1; n < 100000; ++n) {
    const std::string path = journalName(directory, stem, n);
    // Created here, so that the name is ours alone (O_EXCL) and the mode follows the umask.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw std::system_error(errno, std::generic_category(), "cannot create " + path);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw std::system_error(err, std::generic_category(), "cannot lock " + path);
    }
    // A WAL left from an earlier journal of this name would be replayed into the new one.
    unlinkCompanions(path);
    std::unique_ptr<RowJournal> j(new RowJournal(fd, path));
    try {
      j->db_.emplace(path, sqlite::OpenOptions{.pageSize = kPageSize});
      sqlite::Database& db = *j->db_;
      sqlite::Transaction tx(db);
      db.exec("PRAGMA application_id=" + std::to_string(kApplicationId));
      db.exec("PRAGMA user_version=" + std::to_string(kFormat));
      // Value columns without a type keep every double bit for bit (-0.0 included).
      db.exec(
          "CREATE TABLE meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
          "CREATE TABLE reading(seq INTEGER PRIMARY KEY, utc_ms INTEGER NOT NULL,"
          " utc_offset_s INTEGER NOT NULL, vrms, irms, freq, pactive, preactive, papparent, pfactor)");
      db.prepare("INSERT INTO meta VALUES('stem', ?)").run(stem);
      tx.commit();
      j->stem_ = stem;
      j->prepare();
    } catch (...) {
      j.reset();
      ::unlink(path.c_str());
      unlinkCompanions(path);
      throw;
    }
    return j;
  }
  throw std::system_error(EEXIST, std::generic_category(), "no free journal name for " + stem);
}

std::unique_ptr<RowJournal> RowJournal::adopt(const std::string& path) {
  if (heldByThisProcess(path)) return nullptr;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat held {}, named {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    // In use, or removed and perhaps made anew by its owner meanwhile.
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<RowJournal> j(new RowJournal(fd, path));
  j->db_.emplace(path, sqlite::OpenOptions{.create = false});
  sqlite::Database& db = *j->db_;
  sqlite::Statement id = db.prepare("PRAGMA application_id");
  if (!id.step() || id.int64(0) != kApplicationId) return nullptr;
  sqlite::Statement stem = db.prepare("SELECT value FROM meta WHERE key='stem'");
  if (!stem.step()) return nullptr;
  j->stem_ = stem.text(0);
  sqlite::Statement becoming =
      db.prepare("SELECT a.value, b.value FROM meta a, meta b WHERE a.key='workbook' AND b.key='workbook_inode'");
  if (becoming.step()) j->becoming_ = Becoming{becoming.text(0), static_cast<uint64_t>(becoming.int64(1))};
  sqlite::Statement count = db.prepare("SELECT count(*) FROM reading");
  count.step();
  j->rows_ = static_cast<std::size_t>(count.int64(0));
  j->prepare();
  return j;
}

std::vector<std::string> RowJournal::findIn(const std::string& directory) {
  std::vector<std::string> out;
  DIR* d = ::opendir(directory.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name[0] != '.' && endsWith(name, kSuffix)) out.push_back(directory + "/" + name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void RowJournal::prepare() {
  db_->exec("PRAGMA wal_autocheckpoint=" + std::to_string(kCheckpointFrames));
  insert_.emplace(db_->prepare(
      "INSERT INTO reading(utc_ms, utc_offset_s, vrms, irms, freq, pactive, preactive, papparent, pfactor)"
      " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"));
}

void RowJournal::append(std::span<const JournalRow> rows) {
  if (rows.empty()) return;
  sqlite::Transaction tx(*db_);
  for (const JournalRow& r : rows) {
    const auto& v = r.values;
    insert_->run(r.utcMs, static_cast<int64_t>(r.utcOffsetS), v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
  }
  tx.commit();
  rows_ += rows.size();
  if (reserveRows_ > 0) topUp();
}

namespace {

// Allocates [from, to) of the file past its end, leaving its size; false when the file
// system has no room (or no such allocation).
bool allocateKeepingSize(int fd, uint64_t from, uint64_t to) {
  if (to <= from) return true;
  return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(to - from)) == 0;
}

uint64_t sizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Frees the blocks past the end of `path` that were allocated ahead.
void trimToSize(int fd) { (void)!::ftruncate(fd, static_cast<off_t>(sizeOf(fd))); }

}  // namespace

void RowJournal::reserveRows(std::size_t rows) {
  reserveRows_ = rows;
  // A descriptor of the WAL of its own, kept until the database is closed: no descriptor of a
  // file SQLite holds is closed while it holds it.
  if (walFd_ < 0) walFd_ = ::open((path_ + "-wal").c_str(), O_RDWR | O_CLOEXEC);
  if (rows == 0) {
    trimToSize(lockFd_);
    if (walFd_ >= 0) trimToSize(walFd_);
    reservedTo_ = 0;
  } else {
    if (walFd_ >= 0) allocateKeepingSize(walFd_, 0, kWalReserve);
    topUp();
  }
}

void RowJournal::topUp() {
  const uint64_t size = sizeOf(lockFd_);
  const uint64_t room = reserveRows_ * kReserveBytesPerRow;
  if (reservedTo_ < size) reservedTo_ = size;
  // Kept between one and a half and two times the room ahead, so that the disk may fill at
  // any moment and most commits cost no system call.
  if (reservedTo_ >= size + room + room / 2) return;
  if (allocateKeepingSize(lockFd_, reservedTo_, size + 2 * room)) reservedTo_ = size + 2 * room;
}

std::size_t RowJournal::reservedRows() const {
  const uint64_t size = sizeOf(lockFd_);
  return reservedTo_ > size ? static_cast<std::size_t>((reservedTo_ - size) / kReserveBytesPerRow) : 0;
}

RowJournal::Reader RowJournal::read() {
  return Reader(db_->prepare(
      "SELECT utc_ms, utc_offset_s, vrms, irms, freq, pactive, preactive, papparent, pfactor"
      " FROM reading ORDER BY seq"));
}

bool RowJournal::Reader::next(JournalRow& row) {
  if (!select_.step()) return false;
  row.utcMs = select_.int64(0);
  row.utcOffsetS = static_cast<int32_t>(select_.int64(1));
  for (int c = 0; c < 7; ++c) row.values[c] = select_.real(2 + c);
  return true;
}

void RowJournal::recordBecoming(const Becoming& b) {
  sqlite::Transaction tx(*db_);
  sqlite::Statement put = db_->prepare("INSERT OR REPLACE INTO meta VALUES(?, ?)");
  put.run("workbook", b.fileName);
  // SQLite's integers are signed: the inode's bits are kept, read back as the same value.
  put.run("workbook_inode", static_cast<int64_t>(b.inode));
  tx.commit();
  becoming_ = b;
}

void RowJournal::remove(const std::function<void()>& closed) {
  insert_.reset();
  db_.reset();  // the last connection checkpoints and deletes the WAL itself
  if (closed) closed();
  // The database goes first: without it a left-over WAL is no journal.
  unlinkQuietly(path_);
  unlinkCompanions(path_);
  // The directory entry's removal reaches the disk before the rows count as released.
  const std::string dir = path_.substr(0, path_.find_last_of('/'));
  const int dfd = ::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  if (walFd_ >= 0) ::close(walFd_);
  walFd_ = -1;
  if (lockFd_ >= 0) {
    release(lockFd_);
    ::close(lockFd_);
  }
  lockFd_ = -1;
}
