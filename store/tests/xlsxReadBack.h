// Reads a workbook back through openpyxl (a separate Python process) for the tests.
#pragma once

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <array>
#include <vector>

struct XlsxCell {
  QString type;  // "n" number, "s" text, "d" date-time, "e" empty
  double number = 0.0;
  QString text;    // the text, or the date-time as ISO text
  QString format;  // number format of a date-time
};

struct XlsxContent {
  bool ok = false;
  QString error;
  QStringList sheets;
  int maxRow = 0;
  int maxColumn = 0;
  std::vector<std::vector<XlsxCell>> rows;
};

inline XlsxContent readXlsx(const QString& path) {
  XlsxContent out;
  QProcess py;
  py.start(QStringLiteral(AC_PYTHON3), {QStringLiteral(AC_XLSX_CHECK), path});
  // A process that never ends is a failure of the test machine, not of the workbook.
  if (!py.waitForFinished(120000) || py.exitCode() != 0) {
    out.error = QString::fromLocal8Bit(py.readAllStandardError());
    return out;
  }
  const QJsonObject doc = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
  for (const auto& s : doc[QStringLiteral("sheets")].toArray()) out.sheets << s.toString();
  out.maxRow = doc[QStringLiteral("max_row")].toInt();
  out.maxColumn = doc[QStringLiteral("max_column")].toInt();
  for (const auto& r : doc[QStringLiteral("rows")].toArray()) {
    std::vector<XlsxCell> row;
    for (const auto& c : r.toArray()) {
      const QJsonObject o = c.toObject();
      XlsxCell cell;
      cell.type = o[QStringLiteral("t")].toString();
      if (cell.type == QLatin1String("n")) cell.number = o[QStringLiteral("v")].toDouble();
      if (cell.type == QLatin1String("s") || cell.type == QLatin1String("d")) cell.text = o[QStringLiteral("v")].toString();
      cell.format = o[QStringLiteral("f")].toString();
      row.push_back(cell);
    }
    out.rows.push_back(row);
  }
  out.ok = true;
  return out;
}

inline const QStringList kXlsxHeaders = {"Vrms(V)",        "Irms(A)",       "freq(Hz)",   "Pactive(W)",
                                         "Preactive(var)", "Papparent(VA)", "Pfactor(C)", "Time"};

// Empty when the workbook has the headers in row 1 and exactly `values` in rows 2 on,
// seven numeric cells a row, a date-time in column H that never goes back, and nothing
// beyond column H; otherwise what differs.
inline QString xlsxMismatch(const XlsxContent& x, const std::vector<std::array<double, 7>>& values) {
  if (!x.ok) return QStringLiteral("unreadable: ") + x.error;
  if (x.sheets != QStringList{QStringLiteral("Sheet")}) return "sheets " + x.sheets.join(',');
  if (x.maxColumn != 8) return QStringLiteral("max column %1").arg(x.maxColumn);
  if (x.maxRow != int(values.size()) + 1) return QStringLiteral("max row %1").arg(x.maxRow);
  for (std::size_t r = 1; r < x.rows.size(); ++r) {
    const XlsxCell& t = x.rows[r][7];
    if (t.type != QLatin1String("d") || t.format != QLatin1String("yyyy-mm-dd hh:mm:ss"))
      return QStringLiteral("row %1 time: %2 %3 (%4)").arg(r + 1).arg(t.type, t.text, t.format);
    // ISO texts of one length compare as the times do.
    if (r > 1 && t.text.left(19) < x.rows[r - 1][7].text.left(19))
      return QStringLiteral("row %1 time %2 before %3").arg(r + 1).arg(t.text, x.rows[r - 1][7].text);
  }
  for (int c = 0; c < 8; ++c) {
    if (x.rows[0][c].type != QLatin1String("s") || x.rows[0][c].text != kXlsxHeaders[c])
      return QStringLiteral("header %1: %2").arg(c).arg(x.rows[0][c].text);
  }
  for (std::size_t r = 0; r < values.size(); ++r) {
    for (int c = 0; c < 7; ++c) {
      const XlsxCell& cell = x.rows[r + 1][c];
      if (cell.type != QLatin1String("n") || cell.number != values[r][c])
        return QStringLiteral("row %1 column %2: %3 %4 instead of %5")
            .arg(r + 2).arg(c + 1).arg(cell.type).arg(cell.number, 0, 'g', 17).arg(values[r][c], 0, 'g', 17);
    }
  }
  return {};
}

// The files of a directory, hidden ones included, sorted by name.
inline QStringList filesIn(const QString& dir) {
  return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}
