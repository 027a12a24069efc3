#include "trendExport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QImageWriter>
#include <QPixmap>
#include <QSaveFile>
#include <QWidget>
#include <exception>

#include "trendCsv.h"
#include "trendSeries.h"

bool exportTrendCsv(const TrendSeries& series, const QString& path, QString* error) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  bool ok = false;
  try {
    ok = writeTrendCsv(series, [&file](const std::string& piece) {
      return file.write(piece.data(), static_cast<qint64>(piece.size())) == static_cast<qint64>(piece.size());
    });
  } catch (const std::exception& e) {
    file.cancelWriting();
    if (error) *error = QString::fromStdString(e.what());
    return false;
  }
  ok = ok && file.commit();
  if (!ok && error) *error = file.errorString();
  return ok;
}

bool saveTrendPicture(QWidget* picture, const QString& path, QString* error) {
  QImageWriter writer(path, "png");
  const bool ok = writer.write(picture->grab().toImage());
  if (!ok && error) *error = writer.errorString();
  return ok;
}

QString trendFileName(const QString& suffix) {
  return QDir::current().filePath(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HH-mm")) +
                                  QStringLiteral("-trend.") + suffix);
}

namespace {
// The window's own texts: its translation context.
QString tr(const char* text) { return QCoreApplication::translate("TrendWindow", text); }
}  // namespace

QString savePictureAs(QWidget* parent, const TrendFileWriter& write) {
  const QString path = QFileDialog::getSaveFileName(parent, tr("Save picture"), trendFileName(QStringLiteral("png")),
                                                    tr("PNG images (*.png)"));
  if (path.isEmpty()) return QString();
  QString error;
  return write(path, &error) ? tr("Picture saved: %1").arg(path) : tr("Picture not saved: %1").arg(error);
}

QString exportCsvAs(QWidget* parent, qulonglong readings, const TrendFileWriter& write) {
  const QString path = QFileDialog::getSaveFileName(parent, tr("Export CSV"), trendFileName(QStringLiteral("csv")),
                                                    tr("CSV files (*.csv)"));
  if (path.isEmpty()) return QString();
  QString error;
  return !write(path, &error) ? tr("Export failed: %1").arg(error)
         : readings == 1      ? tr("1 reading exported: %1").arg(path)
                              : tr("%1 readings exported: %2").arg(readings).arg(path);
}
