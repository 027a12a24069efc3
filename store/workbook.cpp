#include "workbook.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "clocks.h"
#include "stdoutLines.h"
#include "workbookFile.h"

namespace {

// Local time minus UTC at that moment, s.
int32_t utcOffsetAt(int64_t utcMs) {
  const std::time_t t = static_cast<std::time_t>(utcMs / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  return static_cast<int32_t>(local.tm_gmtoff);
}

std::string absoluteDirectory(const std::string& dir) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(dir, ec).lexically_normal().string();
  if (ec) return dir;
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return abs;
}

// The cause of a failed journal operation as the user should read it.
std::string causeOf(const std::exception& e) {
  if (const auto* s = dynamic_cast<const sqlite::Error*>(&e)) {
    if (s->systemErrno() != 0) return std::strerror(s->systemErrno());
    // "database or disk is full": for a journal, which sets no size limit, the disk.
    if (s->primaryCode() == SQLITE_FULL) return std::strerror(ENOSPC);
  }
  if (const auto* s = dynamic_cast<const std::system_error*>(&e)) return s->code().message();
  return e.what();
}

// The workbook a save of `j` had already put under its name before the run ended: the file
// the journal recorded, still that file (same inode) and whole with the journal's rows.
std::string writtenBefore(const std::string& dir, const RowJournal& j) {
  const auto& b = j.becoming();
  if (!b || !isPlainStem(b->fileName)) return {};
  const std::string path = dir + "/" + b->fileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_ino) != b->inode)
    return {};
  return checkWorkbookFile(path, j.rows()).empty() ? path : std::string();
}

}  // namespace

Workbook::Workbook() : Workbook(Options{}) {}

Workbook::Workbook(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::time(nullptr); };
  // Header row plus at least one reading.
  if (options_.rowsPerSheet < 2) options_.rowsPerSheet = 2;
  current_.stem = stemNow();
}

Workbook::~Workbook() {
  // Rows still in memory go to their journals, where the next start finds them.
  std::lock_guard lock(mutex_);
  std::string ignored;
  for (Book& b : pending_) sync(b, ignored);
  sync(current_, ignored);
}

const std::string& Workbook::dir() const {
  // Fixed at the first use, so that a later change of the working directory moves nothing.
  if (!dirResolved_) {
    absoluteDir_ = absoluteDirectory(options_.directory);
    dirResolved_ = true;
  }
  return absoluteDir_;
}

std::string Workbook::directory() const {
  std::lock_guard lock(mutex_);
  return dir();
}

std::string Workbook::stemNow() const {
  const std::time_t now = options_.clock();
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M", &local);
  return std::string(buf) + "-meterData";
}

void Workbook::startBook() {
  // Rows that were never written stay queued: a new workbook drops no logged reading.
  if (current_.rows > 0) pending_.push_back(std::move(current_));
  current_ = Book{stemNow(), nullptr, {}, 0};
}

void Workbook::excel_Init() {
  std::lock_guard lock(mutex_);
  startBook();
}

SaveOutcome Workbook::Excel_MeterDataHandle(const meterData& r) {
  std::lock_guard lock(mutex_);
  JournalRow row;
  row.utcMs = r.receivedAtMs != 0 ? r.receivedAtMs : wallClockMs();
  row.utcOffsetS = utcOffsetAt(row.utcMs);
  row.values = {r.Vrms, r.Irms, r.Freq, r.Pactive, r.Preactive, r.Papparent, r.Pfactor};
  current_.unsynced.push_back(row);
  ++current_.rows;
  SaveOutcome outcome;
  if (current_.rows + 1 >= options_.rowsPerSheet) {
    // The sheet is full: write it now and go on in a new workbook.
    startBook();
    outcome = flushPending();
  } else if (Clock::now() - lastSync_ >= options_.syncEvery) {
    outcome = syncAll();
  }
  // Never waits for the reader of standard output (the lock is held).
  stdoutLines::write(std::to_string(current_.rows + 2));
  return outcome;
}

SaveOutcome Workbook::flushRows() {
  std::lock_guard lock(mutex_);
  bool waiting = !current_.unsynced.empty();
  for (const Book& b : pending_) waiting = waiting || !b.unsynced.empty();
  // After a quiet spell the next row goes to disk at once.
  if (!waiting || Clock::now() - lastSync_ < options_.syncEvery) return {};
  return syncAll();
}

void Workbook::queueCurrent() {
  if (current_.rows > 0) {
    pending_.push_back(std::move(current_));
    current_ = Book{pending_.back().stem, nullptr, {}, 0};
  }
}

SaveOutcome Workbook::save() {
  std::lock_guard lock(mutex_);
  queueCurrent();
  return flushPending();
}

SaveOutcome Workbook::recover() {
  std::lock_guard lock(mutex_);
  SaveOutcome unreadable;
  SaveOutcome done;  // workbooks that were whole before their journal was removed
  std::deque<Book> found;
  for (const std::string& path : RowJournal::findIn(dir())) {
    try {
      std::unique_ptr<RowJournal> j = RowJournal::adopt(path);
      if (!j) continue;  // in use by a running acdesk, or no journal
      if (!isPlainStem(j->stem())) {
        // Joined to the directory it could name a file anywhere: data, not a path.
        unreadable = failure(path + ": its workbook name is not a plain file name; the journal is left as it is");
        continue;
      }
      if (j->rows() == 0) {
        j->remove();
        continue;
      }
      if (const std::string there = writtenBefore(dir(), *j); !there.empty()) {
        done.attempted = true;
        done.files.push_back({there, j->rows()});
        j->remove();
        continue;
      }
      const std::size_t rows = j->rows();
      std::string stem = j->stem();
      found.push_back(Book{std::move(stem), std::move(j), {}, rows});
    } catch (const std::exception& e) {
      // Left where it is, for a person to look at.
      unreadable = failure(path + ": " + causeOf(e));
    }
  }
  // Journals are settled first: a temporary file of theirs tells nothing.
  removeStaleTemporaries(dir());
  for (auto it = found.rbegin(); it != found.rend(); ++it) pending_.push_front(std::move(*it));
  SaveOutcome out = found.empty() ? SaveOutcome{} : flushPending();
  out.files.insert(out.files.begin(), done.files.begin(), done.files.end());
  out.attempted = out.attempted || done.attempted || unreadable.attempted;
  if (out.ok && !unreadable.ok) {
    out.ok = false;
    out.error = unreadable.error;
    out.directory = unreadable.directory;
  }
  return out;
}

bool Workbook::sync(Book& book, std::string& error) {
  if (book.unsynced.empty()) return true;
  try {
    if (!book.journal) {
      book.journal = RowJournal::create(dir(), book.stem);
      // Held while the disk has room, used when another program takes the rest.
      if (&book == &current_) book.journal->reserveRows(options_.reserveRows);
    }
    book.journal->append(book.unsynced);
  } catch (const std::exception& e) {
    error = causeOf(e);
    return false;
  }
  // On disk now: the memory goes too (at most a quarter second of rows was held).
  std::vector<JournalRow>().swap(book.unsynced);
  syncFailing_ = false;
  return true;
}

SaveOutcome Workbook::syncAll() {
  lastSync_ = Clock::now();
  std::string error;
  bool ok = true;
  for (Book& b : pending_) ok = sync(b, error) && ok;
  ok = sync(current_, error) && ok;
  if (ok || syncFailing_) return {};
  syncFailing_ = true;
  return failure(error);
}

SaveOutcome Workbook::failure(std::string cause) const {
  SaveOutcome out;
  out.attempted = true;
  out.ok = false;
  out.error = std::move(cause);
  out.directory = dir();
  return out;
}

SaveOutcome Workbook::flushPending() {
  SaveOutcome out;
  while (!pending_.empty()) {
    Book& b = pending_.front();
    out.attempted = true;
    std::string error;
    if (!sync(b, error)) {
      SaveOutcome f = failure(error);
      f.files = std::move(out.files);
      return f;
    }
    step(SaveStep::RowsInJournal);
    // Its rows are all in: the room it held goes to the workbook and the next journal.
    b.journal->reserveRows(0);
    SaveHooks hooks;
    hooks.naming = [&](const std::string& fileName, uint64_t inode) {
      try {
        b.journal->recordBecoming({fileName, inode});
      } catch (const std::exception& e) {
        return causeOf(e);
      }
      return std::string();
    };
    hooks.step = options_.onSaveStep;
    const WorkbookFileResult written = writeOut(b, dir(), hooks);
    if (!written.ok) {
      SaveOutcome f = failure(written.error);
      f.files = std::move(out.files);
      return f;
    }
    // The workbook is whole on disk under its name: only now are its rows released.
    out.files.push_back({written.path, b.journal->rows()});
    b.journal->remove([this] { step(SaveStep::JournalClosed); });
    step(SaveStep::JournalRemoved);
    pending_.pop_front();
  }
  lastSync_ = Clock::now();
  return out;
}

SaveOutcome Workbook::saveInto(const std::string& directory) {
  std::lock_guard lock(mutex_);
  queueCurrent();
  const std::string target = absoluteDirectory(directory);
  SaveOutcome out;
  while (!pending_.empty()) {
    out.attempted = true;
    Book& b = pending_.front();
    const WorkbookFileResult written = writeOut(b, target);
    if (!written.ok) {
      SaveOutcome f = failure(written.error);
      f.directory = target;
      f.files = std::move(out.files);
      return f;
    }
    out.files.push_back({written.path, b.rows});
    if (b.journal) b.journal->remove();
    pending_.pop_front();
  }
  return out;
}

WorkbookFileResult Workbook::writeOut(Book& b, const std::string& directory, const SaveHooks& hooks) {
  WorkbookFileResult written;
  try {
    std::optional<RowJournal::Reader> reader;
    if (b.journal) reader.emplace(b.journal->read());
    std::size_t fromMemory = 0;
    written = writeWorkbookFile(directory, b.stem, b.rows, [&](JournalRow& row) {
      if (reader && reader->next(row)) return true;
      reader.reset();
      if (fromMemory == b.unsynced.size()) return false;
      row = b.unsynced[fromMemory++];
      return true;
    }, hooks);
  } catch (const std::exception& e) {
    written.error = causeOf(e);
  }
  return written;
}

void Workbook::step(SaveStep s) const {
  if (options_.onSaveStep) options_.onSaveStep(s);
}

LogCounts Workbook::counts() const {
  std::lock_guard lock(mutex_);
  LogCounts c;
  c.rows = current_.rows;
  c.notOnDisk = current_.unsynced.size();
  c.diskFailing = syncFailing_;
  for (const Book& b : pending_) c.notOnDisk += b.unsynced.size();
  return c;
}

std::size_t Workbook::lineCount() const {
  std::lock_guard lock(mutex_);
  return current_.rows + 2;
}

std::string Workbook::sheetTitle() const {
  std::lock_guard lock(mutex_);
  return current_.stem;
}

std::size_t Workbook::unsavedRows() const {
  std::lock_guard lock(mutex_);
  std::size_t n = current_.rows;
  for (const Book& b : pending_) n += b.rows;
  return n;
}

std::size_t Workbook::bytesHeld() const {
  std::lock_guard lock(mutex_);
  std::size_t n = current_.unsynced.capacity() * sizeof(JournalRow);
  for (const Book& b : pending_) n += b.unsynced.capacity() * sizeof(JournalRow);
  return n;
}
