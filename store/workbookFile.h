// One measurement workbook file: written with libxlsxwriter from logged rows, read back
// whole, and only then given its name. Plain C++, no Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "rowJournal.h"

// Header texts of columns A to H.
extern const char* const kWorkbookHeaders[8];

// The spreadsheet serial date-time (days since 1899-12-30, local time) of a row's arrival.
double excelLocalTime(const JournalRow& row);

struct WorkbookFileResult {
  bool ok = false;
  std::string path;   // absolute name of the file written (ok)
  std::string error;  // the cause, such as "No space left on device" (!ok)
};

// The steps of a save, in order; a test ends the process between two of them.
enum class SaveStep {
  RowsInJournal,    // every row of the workbook committed to its journal
  Written,          // the temporary file written
  Synced,           // ... and synced
  Checked,          // ... and read back whole
  NameRecorded,     // the journal knows the name the file is about to take
  Renamed,          // the file under its name
  DirectorySynced,  // ... and that name on disk
  JournalClosed,    // the journal's database closed
  JournalRemoved,   // ... and its files deleted
};

struct SaveHooks {
  // Called before the file (inode `inode`) is renamed to `fileName` in the directory; a
  // non-empty return is the cause of a failure and stops the save.
  std::function<std::string(const std::string& fileName, uint64_t inode)> naming;
  std::function<void(SaveStep)> step;  // after each step
};

// Writes the rows that `next` yields (false: no more) as <directory>/<stem>.xlsx, or the
// first of <stem>-2.xlsx, <stem>-3.xlsx, ... that does not exist; an existing file is never
// replaced. The file is written under a hidden temporary name in the same directory (which
// also takes libxlsxwriter's own temporary files), synced, read back and checked to hold
// `rows` rows, and renamed into place only then. On failure no file is left behind.
// While it is written the temporary file is flock'ed, so that removeStaleTemporaries() in
// another acdesk leaves it alone.
WorkbookFileResult writeWorkbookFile(const std::string& directory, const std::string& stem, std::size_t rows,
                                     const std::function<bool(JournalRow&)>& next, const SaveHooks& hooks = {});

// Deletes the temporary files of saves that were interrupted (a kill, a crash) in
// `directory`, leaving those that a running save holds. Returns how many it deleted.
std::size_t removeStaleTemporaries(const std::string& directory);

// Empty when `path` is a whole workbook: a consistent zip whose every member reads back
// with the right checksum, holding a sheet with the header row and `rows` rows after it
// that ends where a sheet ends. Otherwise what is wrong.
std::string checkWorkbookFile(const std::string& path, std::size_t rows);
