// The measurement workbook: logged readings held in memory as compact rows and written
// as .xlsx files (libxlsxwriter, constant-memory mode) when a connection ends.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "measurementLog.h"

class Workbook final : public MeasurementLog {
 public:
  // Rows of one sheet in the file format, header row included.
  static constexpr std::size_t kSheetRows = 1048576;

  struct Options {
    std::string directory = ".";               // where the files go; "." is the working directory
    std::size_t rowsPerSheet = kSheetRows;     // lowered by tests to reach the roll-over
    std::function<std::time_t()> clock;        // names the workbooks; empty: the system clock
  };

  Workbook();
  explicit Workbook(Options options);
  ~Workbook() override;

  void excel_Init() override;
  SaveOutcome Excel_MeterDataHandle(const meterData& reading) override;
  SaveOutcome save() override;

  // The next row of the current sheet (2 in a new workbook).
  std::size_t lineCount() const;
  // File-name stem of the current workbook, such as 2025-03-07-14-05-meterData.
  std::string sheetTitle() const;
  // Logged rows not yet in a file: the current workbook's and those of failed saves.
  std::size_t unsavedRows() const;
  // Heap bytes held for those rows.
  std::size_t bytesHeld() const;

 private:
  using Row = std::array<double, 7>;

  // Rows in fixed chunks, so that growth neither copies nor doubles the memory held.
  class RowStore {
   public:
    static constexpr std::size_t kChunkRows = 4096;
    void push(const Row& row);
    std::size_t size() const { return size_; }
    const Row& operator[](std::size_t i) const { return chunks_[i / kChunkRows][i % kChunkRows]; }
    std::size_t bytesHeld() const;

   private:
    std::vector<std::unique_ptr<Row[]>> chunks_;
    std::size_t size_ = 0;
  };

  struct Book {
    std::string stem;
    RowStore rows;
  };

  std::string stemNow() const;
  void startBook();
  SaveOutcome flushPending();
  // Writes one workbook under the first free name. On failure returns false with the
  // reason in `error` and leaves no file behind.
  bool writeBook(const Book& book, std::string& fileName, std::string& error) const;

  Options options_;
  mutable std::mutex mutex_;
  Book current_;
  std::deque<Book> pending_;  // oldest first; written before the current one
};
