#include "workbookFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

const char* const kWorkbookHeaders[8] = {"Vrms(V)",        "Irms(A)",       "freq(Hz)",   "Pactive(W)",
                                         "Preactive(var)", "Papparent(VA)", "Pfactor(C)", "Time"};

double excelLocalTime(const JournalRow& row) {
  // 25569 days from the spreadsheet epoch 1899-12-30 to 1970-01-01.
  const double localSeconds = static_cast<double>(row.utcMs) / 1000.0 + row.utcOffsetS;
  return localSeconds / 86400.0 + 25569.0;
}

namespace {

constexpr lxw_col_t kColumns = 8;
constexpr lxw_col_t kTimeColumn = 7;

std::string candidate(const std::string& dir, const std::string& stem, int n) {
  std::string name = dir + "/" + stem;
  if (n > 1) name += "-" + std::to_string(n);
  return name + ".xlsx";
}

std::string errnoText(int err) { return std::strerror(err); }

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

// 0 or the errno of the failing step.
int syncFile(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = fsync(fd) == 0 ? 0 : errno;
  if (close(fd) != 0 && err == 0) err = errno;
  return err;
}

constexpr const char* kTemporaryMark = ".xlsx.";
constexpr const char* kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryHexDigits = 8;

// ".<stem>.xlsx.<8 hex digits>.tmp"
bool isTemporaryName(const std::string& name) {
  const std::size_t tail = std::strlen(kTemporaryMark) + kTemporaryHexDigits + std::strlen(kTemporarySuffix);
  if (name.size() < 2 + tail || name[0] != '.') return false;
  const std::size_t mark = name.size() - tail;
  if (name.compare(mark, std::strlen(kTemporaryMark), kTemporaryMark) != 0) return false;
  const std::size_t hex = mark + std::strlen(kTemporaryMark);
  for (std::size_t i = hex; i < hex + kTemporaryHexDigits; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return name.compare(hex + kTemporaryHexDigits, std::string::npos, kTemporarySuffix) == 0;
}

// A hidden name of our own in `dir`, created with O_EXCL (so with the umask's mode) and
// flock'ed for as long as `fd` stays open. 0 or an errno.
int createTemporary(const std::string& dir, const std::string& stem, std::string& tmp, int& fd) {
  std::random_device rd;
  for (int tries = 0; tries < 100; ++tries) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
    tmp = dir + "/." + stem + kTemporaryMark + suffix + kTemporarySuffix;
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // New, so nobody else holds it; the lock cannot fail but on a file system without
      // locks, where nothing can tell a running save from an interrupted one anyway.
      (void)flock(fd, LOCK_EX | LOCK_NB);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// libxlsxwriter reports its own codes ("Error creating output xlsx file. Usually a
// permissions error."); the errno of the failed call underneath is the real cause, and a
// full disk is what a write stops on most often when that errno is gone.
std::string libraryFailure(lxw_error err, int savedErrno, const std::string& dir) {
  if (savedErrno != 0) return errnoText(savedErrno);
  struct statvfs vfs {};
  if (statvfs(dir.c_str(), &vfs) == 0 && static_cast<double>(vfs.f_bavail) * vfs.f_frsize < 1024.0 * 1024.0)
    return errnoText(ENOSPC);
  return lxw_strerror(err);
}

struct Written {
  lxw_error err = LXW_NO_ERROR;
  int savedErrno = 0;
};

Written writeRows(const std::string& tmp, const std::string& dir, const std::function<bool(JournalRow&)>& next) {
  Written w;
  lxw_workbook_options opts{};
  opts.constant_memory = LXW_TRUE;  // rows stream to a temporary file, not the heap
  // Its temporary files (about 0.3 GB for a full sheet) go beside the workbook, where the
  // space was asked for, not to a system directory that may be small or full.
  std::string tmpdir = dir;
  opts.tmpdir = tmpdir.data();
  // A full sheet is about 0.3 GB of XML, well inside the plain zip format's 4 GB, and
  // some readers reject the 64-bit extension.
  opts.use_zip64 = LXW_FALSE;
  errno = 0;
  lxw_workbook* wb = workbook_new_opt(tmp.c_str(), &opts);
  lxw_worksheet* sheet = wb ? workbook_add_worksheet(wb, "Sheet") : nullptr;
  lxw_format* timeFormat = wb ? workbook_add_format(wb) : nullptr;
  lxw_error err = sheet && timeFormat ? LXW_NO_ERROR : LXW_ERROR_MEMORY_MALLOC_FAILED;
  if (err == LXW_NO_ERROR) {
    format_set_num_format(timeFormat, "yyyy-mm-dd hh:mm:ss");
    // Wide enough for the date and time (not "#######").
    err = worksheet_set_column(sheet, kTimeColumn, kTimeColumn, 19.0, nullptr);
  }
  for (lxw_col_t c = 0; c < kColumns && err == LXW_NO_ERROR; ++c)
    err = worksheet_write_string(sheet, 0, c, kWorkbookHeaders[c], nullptr);
  JournalRow row;
  for (lxw_row_t r = 1; err == LXW_NO_ERROR && next(row); ++r) {
    for (lxw_col_t c = 0; c < 7 && err == LXW_NO_ERROR; ++c)
      err = worksheet_write_number(sheet, r, c, row.values[c], nullptr);
    if (err == LXW_NO_ERROR) err = worksheet_write_number(sheet, r, kTimeColumn, excelLocalTime(row), timeFormat);
  }
  if (err != LXW_NO_ERROR) w.savedErrno = errno;
  // Closing writes the file; it also frees the workbook when an earlier step failed.
  errno = 0;
  const lxw_error closeErr = wb ? workbook_close(wb) : LXW_NO_ERROR;
  if (err == LXW_NO_ERROR && closeErr != LXW_NO_ERROR) w.savedErrno = errno;
  w.err = err != LXW_NO_ERROR ? err : closeErr;
  return w;
}

// Reads one member whole; libzip checks its CRC at the end. For the sheet, counts the row
// elements and keeps the last bytes.
bool readMember(zip_t* z, zip_uint64_t index, bool isSheet, std::size_t& rowTags, std::string& tail,
                std::string& error) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) {
    error = zip_strerror(z);
    return false;
  }
  static const std::string tag = "<row ";
  std::string carry;
  std::vector<char> buf(1 << 16);
  zip_int64_t n;
  while ((n = zip_fread(f, buf.data(), buf.size())) > 0) {
    if (!isSheet) continue;
    std::string chunk = carry;
    chunk.append(buf.data(), static_cast<std::size_t>(n));
    for (std::size_t at = chunk.find(tag); at != std::string::npos; at = chunk.find(tag, at + 1)) ++rowTags;
    // A tag split across two reads is counted in the next chunk, never twice.
    carry = chunk.substr(chunk.size() - std::min(chunk.size(), tag.size() - 1));
    if (carry.find('<') == std::string::npos) carry.clear();
    tail = chunk.substr(chunk.size() - std::min<std::size_t>(chunk.size(), 64));
  }
  if (n < 0) error = zip_file_strerror(f);
  const bool ok = n == 0 && zip_fclose(f) == 0;
  if (n == 0 && !ok) error = "checksum error";
  if (n < 0) zip_fclose(f);
  return ok;
}

}  // namespace

std::string checkWorkbookFile(const std::string& path, std::size_t rows) {
  int zerr = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string what = std::string("not a readable workbook: ") + zip_error_strerror(&e);
    zip_error_fini(&e);
    return what;
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> closer(z, [](zip_t* p) { zip_discard(p); });
  for (const char* needed : {"[Content_Types].xml", "xl/workbook.xml", "xl/worksheets/sheet1.xml"}) {
    if (zip_name_locate(z, needed, 0) < 0) return std::string("no ") + needed;
  }
  const zip_int64_t sheetIndex = zip_name_locate(z, "xl/worksheets/sheet1.xml", 0);
  std::size_t rowTags = 0;
  std::string tail;
  const zip_int64_t members = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < members; ++i) {
    std::string error;
    if (!readMember(z, static_cast<zip_uint64_t>(i), i == sheetIndex, rowTags, tail, error))
      return std::string("member ") + zip_get_name(z, static_cast<zip_uint64_t>(i), 0) + ": " + error;
  }
  while (!tail.empty() && std::isspace(static_cast<unsigned char>(tail.back()))) tail.pop_back();
  if (tail.size() < 12 || tail.compare(tail.size() - 12, 12, "</worksheet>") != 0) return "the sheet is cut short";
  if (rowTags != rows + 1)
    return "the sheet holds " + std::to_string(rowTags) + " rows instead of " + std::to_string(rows + 1);
  return {};
}

std::size_t removeStaleTemporaries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (isTemporaryName(e->d_name)) names.emplace_back(e->d_name);
    closedir(d);
  }
  std::size_t removed = 0;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, named {};
    // Not held by a running save, a plain file, and still the one under that name.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino && held.st_dev == named.st_dev &&
        unlink(path.c_str()) == 0)
      ++removed;
    close(fd);
  }
  return removed;
}

WorkbookFileResult writeWorkbookFile(const std::string& dir, const std::string& stem, std::size_t rows,
                                     const std::function<bool(JournalRow&)>& next, const SaveHooks& hooks) {
  WorkbookFileResult out;
  std::string tmp;
  int lockFd = -1;
  if (const int err = createTemporary(dir, stem, tmp, lockFd); err != 0) {
    out.error = errnoText(err);
    return out;
  }
  // Closed last, whatever the outcome: until then the file is a save in progress.
  std::unique_ptr<int, void (*)(int*)> lock(&lockFd, [](int* fd) { close(*fd); });
  const auto step = [&](SaveStep s) {
    if (hooks.step) hooks.step(s);
  };
  const Written w = writeRows(tmp, dir, next);
  const auto fail = [&](std::string why) {
    unlink(tmp.c_str());
    out.error = std::move(why);
    return out;
  };
  if (w.err != LXW_NO_ERROR) return fail(libraryFailure(w.err, w.savedErrno, dir));
  step(SaveStep::Written);
  // Delayed allocation reports a full disk only here.
  if (const int err = syncFile(tmp, O_RDONLY); err != 0) return fail(errnoText(err));
  step(SaveStep::Synced);
  // libxlsxwriter does not see every failed write of its temporary files: what is on
  // disk is read back before it counts as saved.
  if (const std::string broken = checkWorkbookFile(tmp, rows); !broken.empty()) {
    std::string why = libraryFailure(LXW_ERROR_ZIP_FILE_OPERATION, 0, dir);
    if (why != errnoText(ENOSPC)) why = "the workbook written is broken";
    return fail(why + " (" + broken + ")");
  }
  step(SaveStep::Checked);
  struct stat st {};
  if (fstat(lockFd, &st) != 0) return fail(errnoText(errno));

  for (int n = 1; n < 100000; ++n) {
    const std::string target = candidate(dir, stem, n);
    // Skipped without a record when taken already; the rename below still checks.
    if (access(target.c_str(), F_OK) == 0) continue;
    if (hooks.naming) {
      if (std::string why = hooks.naming(target.substr(dir.size() + 1), static_cast<uint64_t>(st.st_ino));
          !why.empty())
        return fail(std::move(why));
      step(SaveStep::NameRecorded);
    }
    const int rc = publishNoReplace(tmp, target);
    if (rc == EEXIST) continue;
    if (rc != 0) return fail(errnoText(rc));
    step(SaveStep::Renamed);
    if (const int err = syncFile(dir, O_RDONLY | O_DIRECTORY); err != 0) {
      // Named, but the name may not be on disk yet: the rows stay until a later save.
      unlink(target.c_str());
      return fail(errnoText(err));
    }
    step(SaveStep::DirectorySynced);
    out.ok = true;
    out.path = target;
    return out;
  }
  return fail("no free file name for " + stem);
}
