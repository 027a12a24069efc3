// The measurement workbook: logged readings go to a row journal on disk as they arrive
// (rowJournal.*) and become .xlsx files (workbookFile.*) when a connection ends, when a
// sheet is full, at close and, for journals an earlier run left behind, at the next start.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "measurementLog.h"
#include "rowJournal.h"
#include "workbookFile.h"

class Workbook final : public MeasurementLog {
 public:
  // Rows of one sheet in the file format, header row included.
  static constexpr std::size_t kSheetRows = 1048576;

  struct Options {
    std::string directory = ".";            // where the files go; "." is the working directory
    std::size_t rowsPerSheet = kSheetRows;  // lowered by tests to reach the roll-over
    std::function<std::time_t()> clock;     // names the workbooks; empty: the system clock
    // Shortest time between two journal commits: rows wait at most this long (plus the
    // worker's poll) before they are on disk, and a fast line costs a few commits a second.
    std::chrono::milliseconds syncEvery{250};
    // After each step of a save (tests end the process there).
    std::function<void(SaveStep)> onSaveStep;
    // Rows the journal being logged keeps room on disk for ahead: an hour at one a second.
    std::size_t reserveRows = 3600;
  };

  Workbook();
  explicit Workbook(Options options);
  ~Workbook() override;

  void excel_Init() override;
  SaveOutcome Excel_MeterDataHandle(const meterData& reading) override;
  SaveOutcome save() override;
  SaveOutcome flushRows() override;
  SaveOutcome recover() override;
  LogCounts counts() const override;
  SaveOutcome saveInto(const std::string& directory) override;

  // The next row of the current sheet (2 in a new workbook).
  std::size_t lineCount() const;
  // File-name stem of the current workbook, such as 2025-03-07-14-05-meterData.
  std::string sheetTitle() const;
  // Logged rows not yet in a file: the current workbook's and those of failed saves.
  std::size_t unsavedRows() const;
  // Heap bytes held for rows not yet in the journal.
  std::size_t bytesHeld() const;
  // Absolute directory of the workbooks and journals.
  std::string directory() const override;

 private:
  using Clock = std::chrono::steady_clock;

  struct Book {
    std::string stem;
    std::unique_ptr<RowJournal> journal;  // made at the first row
    std::vector<JournalRow> unsynced;     // rows not yet in the journal
    std::size_t rows = 0;                 // all rows of the workbook
  };

  const std::string& dir() const;  // under mutex_
  std::string stemNow() const;
  void startBook();
  // The current book, if it holds rows, goes to the end of the queue; the rows after it
  // go on in a new book of the same name.
  void queueCurrent();
  // Creates the journal if needed and commits the rows waiting for it; false with the cause.
  bool sync(Book& book, std::string& error);
  SaveOutcome syncAll();
  SaveOutcome flushPending();
  // Writes `b` as a workbook in `directory`: the rows of its journal, then those still in
  // memory. Releases nothing.
  WorkbookFileResult writeOut(Book& b, const std::string& directory, const SaveHooks& hooks = {});
  void step(SaveStep s) const;
  SaveOutcome failure(std::string cause) const;

  Options options_;
  mutable std::mutex mutex_;
  mutable std::string absoluteDir_;
  mutable bool dirResolved_ = false;
  Book current_;
  std::deque<Book> pending_;  // oldest first; written before the current one
  Clock::time_point lastSync_{};
  bool syncFailing_ = false;  // a failure to reach the disk was reported, none has worked since
};
