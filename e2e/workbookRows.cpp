#include "workbookRows.h"

#include <QFile>
#include <QProcess>
#include <span>

#include "frame.h"

WorkbookRows readWorkbook(const QString& path) {
  WorkbookRows out;
  QProcess py;
  py.start(QStringLiteral(AC_PYTHON3), {QStringLiteral(AC_WORKBOOK_ROWS), path});
  // Ten minutes: a stuck interpreter is a failure of the machine, not of the workbook.
  if (!py.waitForFinished(600000) || py.exitStatus() != QProcess::NormalExit || py.exitCode() != 0) {
    out.error = QStringLiteral("openpyxl: ") + QString::fromLocal8Bit(py.readAllStandardError());
    return out;
  }
  const QList<QByteArray> lines = py.readAllStandardOutput().split('\n');
  if (lines.size() < 2) {
    out.error = QStringLiteral("no rows");
    return out;
  }
  out.sheets = QString::fromUtf8(lines[0]).split(QLatin1Char('\t'));
  out.header = QString::fromUtf8(lines[1]).split(QLatin1Char('\t'));
  for (int i = 2; i < lines.size(); ++i) {
    if (lines[i].isEmpty()) continue;
    const QList<QByteArray> cells = lines[i].split('\t');
    if (cells.size() != 8) {
      out.error = QStringLiteral("row %1 has %2 cells").arg(i).arg(cells.size());
      return out;
    }
    Values v{};
    for (int c = 0; c < 7; ++c) {
      bool number = false;
      v[c] = cells[c].toDouble(&number);
      if (!number) {
        out.error = QStringLiteral("row %1 column %2: %3").arg(i).arg(c + 1).arg(QString::fromUtf8(cells[c]));
        return out;
      }
    }
    out.rows.push_back(v);
    out.times.push_back(QString::fromUtf8(cells[7]));
  }
  out.ok = true;
  return out;
}

SentFrames readTxLog(const QString& path) {
  SentFrames out;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    out.error = path + QStringLiteral(": ") + f.errorString();
    return out;
  }
  const QByteArray bytes = f.readAll();
  if (bytes.size() % static_cast<int>(frameSize) != 0) {
    out.error = QStringLiteral("%1 bytes: not whole frames").arg(bytes.size());
    return out;
  }
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
  for (std::size_t at = 0; at < static_cast<std::size_t>(bytes.size()); at += frameSize) {
    calibration_line::Reply reply;
    if (calibration_line::decodeReply(data + at, &reply)) {
      ++out.replies;
      continue;
    }
    meterData d;
    if (!decodeFrame(std::span<const uint8_t, frameSize>(data + at, frameSize), d)) {
      out.error = QStringLiteral("frame %1 has no header").arg(at / frameSize);
      return out;
    }
    out.frames.push_back({d.Vrms, d.Irms, d.Freq, d.Pactive, d.Preactive, d.Papparent, d.Pfactor});
  }
  out.ok = true;
  return out;
}

QString rowsMismatch(const std::vector<Values>& rows, const std::vector<Values>& expected) {
  const std::size_t n = std::min(rows.size(), expected.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 7; ++c) {
      if (rows[i][c] != expected[i][c])
        return QStringLiteral("row %1 column %2: %3 instead of %4")
            .arg(i + 2).arg(c + 1).arg(rows[i][c], 0, 'g', 17).arg(expected[i][c], 0, 'g', 17);
    }
  }
  if (rows.size() != expected.size())
    return QStringLiteral("%1 rows instead of %2").arg(rows.size()).arg(expected.size());
  return {};
}
