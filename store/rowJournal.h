// The row journal: the logged readings of one workbook on disk, as they arrive, in an SQLite
// database in WAL mode beside the workbook (<stem>.journal, <stem>-2.journal, ...). A commit
// is on disk when it returns and a torn last write loses only that write. The workbook is
// made from the journal; the journal is removed once the workbook is whole on disk.
//
// While a process works with a journal it holds an flock on it, so that another acdesk
// starting in the same directory leaves it alone; a journal nobody holds was left by a run
// that ended before its workbook was made (a crash, a kill, a failed save).
//
// Plain C++, no Qt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sqliteDb.h"

struct JournalRow {
  int64_t utcMs = 0;       // PC clock when the frame arrived, ms since 1970-01-01 UTC
  int32_t utcOffsetS = 0;  // local time minus UTC at that moment, s
  std::array<double, 7> values{};  // Vrms, Irms, Freq, Pactive, Preactive, Papparent, Pfactor

  bool operator==(const JournalRow&) const = default;
};

// True when `stem` can only name a file in the journal's own directory: not empty, no '/',
// not hidden (so neither "." nor ".."), no control characters, and short enough for the
// longest name made from it.
bool isPlainStem(const std::string& stem);

class RowJournal {
 public:
  static constexpr const char* kSuffix = ".journal";

  // A new journal in `directory` for the workbook `stem`, under the first free name.
  // Throws sqlite::Error (or std::system_error) when it cannot be created, and
  // std::invalid_argument for a stem that is not plain.
  static std::unique_ptr<RowJournal> create(const std::string& directory, const std::string& stem);

  // Takes over a journal that no process holds. Empty when another process (or another
  // RowJournal of this one) holds it, or when the file is not a journal. Throws
  // sqlite::Error when it is one but cannot be read.
  static std::unique_ptr<RowJournal> adopt(const std::string& path);

  // The journals in `directory` (full paths), sorted by name.
  static std::vector<std::string> findIn(const std::string& directory);

  ~RowJournal();
  RowJournal(const RowJournal&) = delete;
  RowJournal& operator=(const RowJournal&) = delete;

  const std::string& path() const { return path_; }
  const std::string& stem() const { return stem_; }
  std::size_t rows() const { return rows_; }  // rows committed

  // Writes the rows in one transaction; when this returns they are on disk. On failure
  // (sqlite::Error) nothing of them is written.
  void append(std::span<const JournalRow> rows);

  // Room on disk held for the journal ahead of its rows, so that a disk that another
  // program fills still takes `rows` more rows: blocks allocated past the end of the
  // database (and for its WAL) without changing their sizes. Topped up as rows come, while
  // there is space; 0 gives the room back.
  void reserveRows(std::size_t rows);
  // Rows the room held now still takes (at least `rows` while the disk had room at the
  // last commit).
  std::size_t reservedRows() const;

  // Reads the committed rows in the order they were appended.
  class Reader {
   public:
    bool next(JournalRow& row);

   private:
    friend class RowJournal;
    explicit Reader(sqlite::Statement s) : select_(std::move(s)) {}
    sqlite::Statement select_;
  };
  Reader read();

  // The workbook file this journal's rows are becoming: recorded just before the file is
  // renamed into place, so that a run killed after the rename but before remove() leaves a
  // journal that says where its rows already are.
  struct Becoming {
    std::string fileName;  // in the journal's directory
    uint64_t inode = 0;    // of the file written
  };
  // Throws sqlite::Error when it cannot be committed.
  void recordBecoming(const Becoming& b);
  const std::optional<Becoming>& becoming() const { return becoming_; }

  // Closes the journal and deletes its files. Afterwards only the destructor may run.
  // `closed` runs between the two (for a test that ends the process there).
  void remove(const std::function<void()>& closed = {});

 private:
  RowJournal(int lockFd, std::string path);
  void prepare();
  void topUp();

  int lockFd_ = -1;  // flock held for the journal's whole life; closed after the database
  int walFd_ = -1;   // the WAL's, for room held ahead (reserveRows); closed after the database
  std::string path_;
  std::string stem_;
  std::size_t rows_ = 0;
  std::optional<Becoming> becoming_;
  std::size_t reserveRows_ = 0;
  uint64_t reservedTo_ = 0;  // bytes of the database file allocated, its size included
  std::optional<sqlite::Database> db_;
  std::optional<sqlite::Statement> insert_;
};
