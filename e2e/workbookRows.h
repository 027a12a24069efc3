// Workbooks read back through openpyxl (workbook_rows.py), and the frames the simulator
// recorded with --tx-log, decoded as acdesk decodes them.
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <vector>

using Values = std::array<double, 7>;  // Vrms, Irms, Freq, Pactive, Preactive, Papparent, Pfactor

struct WorkbookRows {
  bool ok = false;
  QString error;
  QStringList sheets;
  QStringList header;          // row 1
  std::vector<Values> rows;    // rows 2 on, seven numbers each
  QStringList times;           // column H of rows 2 on, as ISO date-time texts
};

WorkbookRows readWorkbook(const QString& path);

struct SentFrames {
  bool ok = false;
  QString error;
  std::vector<Values> frames;  // in the order sent
  std::size_t replies = 0;     // calibration replies among them (the PC's reads of the constants)
};

// The bytes of a --tx-log file cut into 39-byte frames; a trailing partial frame or a frame
// without the header is an error.
SentFrames readTxLog(const QString& path);

// Empty when `rows` equal `expected` one for one; otherwise the first difference.
QString rowsMismatch(const std::vector<Values>& rows, const std::vector<Values>& expected);
