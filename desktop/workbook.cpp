#include "workbook.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <utility>

namespace {

const char* const kHeaders[7] = {"Vrms(V)",        "Irms(A)",       "freq(Hz)",  "Pactive(W)",
                                 "Preactive(var)", "Papparent(VA)", "Pfactor(C)"};

// Candidate names for one stem: stem.xlsx, stem-2.xlsx, stem-3.xlsx, ...
std::string candidate(const std::string& dir, const std::string& stem, int n) {
  std::string name = dir + "/" + stem;
  if (n > 1) name += "-" + std::to_string(n);
  return name + ".xlsx";
}

std::string systemError(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// Moves tmp to target only if target does not exist; the check and the move are one
// step, so a file that appears meanwhile is never replaced. Returns 0 or an errno.
int publishNoReplace(const std::string& tmp, const std::string& target) {
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace rename: a hard link fails on an existing name too.
  if (link(tmp.c_str(), target.c_str()) != 0) return errno;
  unlink(tmp.c_str());
  return 0;
}

void syncPath(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

void Workbook::RowStore::push(const Row& row) {
  if (size_ % kChunkRows == 0) chunks_.emplace_back(new Row[kChunkRows]);
  chunks_.back()[size_ % kChunkRows] = row;
  ++size_;
}

std::size_t Workbook::RowStore::bytesHeld() const {
  return chunks_.size() * kChunkRows * sizeof(Row) + chunks_.capacity() * sizeof(chunks_[0]);
}

Workbook::Workbook() : Workbook(Options{}) {}

Workbook::Workbook(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::time(nullptr); };
  // Header row plus at least one reading.
  if (options_.rowsPerSheet < 2) options_.rowsPerSheet = 2;
  current_.stem = stemNow();
}

Workbook::~Workbook() = default;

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
  if (current_.rows.size() > 0) pending_.push_back(std::move(current_));
  current_ = Book{stemNow(), {}};
}

void Workbook::excel_Init() {
  std::lock_guard lock(mutex_);
  startBook();
}

SaveOutcome Workbook::Excel_MeterDataHandle(const meterData& r) {
  std::lock_guard lock(mutex_);
  current_.rows.push({r.Vrms, r.Irms, r.Freq, r.Pactive, r.Preactive, r.Papparent, r.Pfactor});
  SaveOutcome outcome;
  if (current_.rows.size() + 1 >= options_.rowsPerSheet) {
    // The sheet is full: write it now and go on in a new workbook.
    startBook();
    outcome = flushPending();
  }
  std::cout << current_.rows.size() + 2 << std::endl;
  return outcome;
}

SaveOutcome Workbook::save() {
  std::lock_guard lock(mutex_);
  if (current_.rows.size() > 0) {
    pending_.push_back(std::move(current_));
    current_ = Book{pending_.back().stem, {}};
  }
  return flushPending();
}

SaveOutcome Workbook::flushPending() {
  SaveOutcome outcome;
  while (!pending_.empty()) {
    outcome.attempted = true;
    std::string fileName, error;
    if (!writeBook(pending_.front(), fileName, error)) {
      outcome.ok = false;
      outcome.error = error;
      return outcome;
    }
    outcome.fileName = fileName;
    pending_.pop_front();
  }
  return outcome;
}

bool Workbook::writeBook(const Book& book, std::string& fileName, std::string& error) const {
  const std::string& dir = options_.directory;
  // The workbook is written under a hidden temporary name in the target directory, so
  // that the final rename is atomic and a crash leaves no half-written .xlsx behind.
  std::string tmp = dir + "/." + book.stem + ".xlsx.XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    error = systemError("cannot write in " + dir, errno);
    return false;
  }
  close(fd);

  lxw_workbook_options opts{};
  opts.constant_memory = LXW_TRUE;  // rows stream to a temporary file, not the heap
  opts.tmpdir = nullptr;            // the system's temporary directory
  // A full sheet is about 0.3 GB of XML, well inside the plain zip format's 4 GB, and
  // some readers reject the 64-bit extension.
  opts.use_zip64 = LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(tmp.c_str(), &opts);
  lxw_worksheet* sheet = wb ? workbook_add_worksheet(wb, "Sheet") : nullptr;
  lxw_error err = sheet ? LXW_NO_ERROR : LXW_ERROR_MEMORY_MALLOC_FAILED;
  for (lxw_col_t c = 0; c < 7 && err == LXW_NO_ERROR; ++c)
    err = worksheet_write_string(sheet, 0, c, kHeaders[c], nullptr);
  for (std::size_t i = 0; i < book.rows.size() && err == LXW_NO_ERROR; ++i) {
    const Row& row = book.rows[i];
    for (lxw_col_t c = 0; c < 7 && err == LXW_NO_ERROR; ++c)
      err = worksheet_write_number(sheet, static_cast<lxw_row_t>(i + 1), c, row[c], nullptr);
  }
  // Closing writes the file; it also frees the workbook when an earlier step failed.
  const lxw_error closeErr = wb ? workbook_close(wb) : LXW_NO_ERROR;
  if (err == LXW_NO_ERROR) err = closeErr;
  if (err != LXW_NO_ERROR) {
    unlink(tmp.c_str());
    error = lxw_strerror(err);
    return false;
  }
  syncPath(tmp, O_RDONLY);

  for (int n = 1; n < 100000; ++n) {
    const std::string target = candidate(dir, book.stem, n);
    const int rc = publishNoReplace(tmp, target);
    if (rc == EEXIST) continue;
    if (rc != 0) {
      unlink(tmp.c_str());
      error = systemError("cannot write " + target, rc);
      return false;
    }
    syncPath(dir, O_RDONLY | O_DIRECTORY);
    fileName = target;
    return true;
  }
  unlink(tmp.c_str());
  error = "no free file name for " + book.stem;
  return false;
}

std::size_t Workbook::lineCount() const {
  std::lock_guard lock(mutex_);
  return current_.rows.size() + 2;
}

std::string Workbook::sheetTitle() const {
  std::lock_guard lock(mutex_);
  return current_.stem;
}

std::size_t Workbook::unsavedRows() const {
  std::lock_guard lock(mutex_);
  std::size_t n = current_.rows.size();
  for (const Book& b : pending_) n += b.rows.size();
  return n;
}

std::size_t Workbook::bytesHeld() const {
  std::lock_guard lock(mutex_);
  std::size_t n = current_.rows.bytesHeld();
  for (const Book& b : pending_) n += b.rows.bytesHeld();
  return n;
}
