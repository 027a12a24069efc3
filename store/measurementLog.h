// What the acquisition worker asks of the measurement workbook. The real one
// (workbook.*) keeps the rows in a journal on disk and writes .xlsx files; tests
// substitute a double.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "meterData.h"

struct SavedFile {
  std::string path;      // absolute
  std::size_t rows = 0;  // readings in it
};

struct SaveOutcome {
  bool attempted = false;        // false: nothing to save, no file written
  bool ok = true;                // false: a save failed; its rows are kept for the next try
  std::vector<SavedFile> files;  // written, oldest first (also when a later one failed)
  std::string error;             // the cause (when !ok), such as "No space left on device"
  std::string directory;         // absolute directory of the workbooks (when !ok)

  bool wroteFile() const { return !files.empty(); }
};

// Rows of the log, for the status bar.
struct LogCounts {
  std::size_t rows = 0;         // in the current workbook
  std::size_t notOnDisk = 0;    // logged but not yet in the journal (all workbooks)
  bool diskFailing = false;     // the last attempt to put rows on disk failed
};

class MeasurementLog {
 public:
  virtual ~MeasurementLog() = default;

  // Starts a new workbook named from the local time now, to the minute; headers in row 1,
  // next row 2. Rows that an earlier save failed to write are never dropped here.
  virtual void excel_Init() = 0;

  // Appends the seven values and the arrival time of one reading as the next row and prints
  // the new row count on standard output. Called only while logging is on. When the sheet is
  // full the workbook is saved and logging goes on in a new one; the outcome reports that
  // save, or a failure to put rows on disk (once, until writing works again).
  virtual SaveOutcome Excel_MeterDataHandle(const meterData& reading) = 0;

  // The save step at the end of a connection: writes the workbooks that hold rows.
  virtual SaveOutcome save() = 0;

  // Puts rows logged since the last call on disk when it is time (rows reach the disk
  // within a second of their frame); called often while connected.
  virtual SaveOutcome flushRows() { return {}; }

  // At start: makes the workbooks of rows that an earlier run left on disk unsaved.
  virtual SaveOutcome recover() { return {}; }

  virtual LogCounts counts() const { return {}; }

  // Writes every logged row that is not yet in a workbook (from journals and from memory)
  // as workbooks in `directory`, for when the log's own directory has no room; the rows
  // are released only for the workbooks written.
  virtual SaveOutcome saveInto(const std::string& directory) {
    (void)directory;
    return {};
  }

  // Absolute directory of the workbooks; empty when there is none.
  virtual std::string directory() const { return {}; }
};
