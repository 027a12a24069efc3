#include "trendExport.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QImageWriter>
#include <QPixmap>
#include <QSaveFile>
#include <QWidget>
#include <exception>

#include "trendCsv.h"
#include "trendWindow.h"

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

QString savePictureAs(TrendWindow& window) {
  const QString path = QFileDialog::getSaveFileName(&window, TrendWindow::tr("Save picture"), trendFileName(QStringLiteral("png")),
                                                    TrendWindow::tr("PNG images (*.png)"));
  if (path.isEmpty()) return QString();
  QString error;
  return window.savePicture(path, &error) ? TrendWindow::tr("Picture saved: %1").arg(path)
                                          : TrendWindow::tr("Picture not saved: %1").arg(error);
}

QString exportCsvAs(TrendWindow& window) {
  const QString path = QFileDialog::getSaveFileName(&window, TrendWindow::tr("Export CSV"), trendFileName(QStringLiteral("csv")),
                                                    TrendWindow::tr("CSV files (*.csv)"));
  if (path.isEmpty()) return QString();
  QString error;
  const auto n = static_cast<qulonglong>(window.series().size());
  return !window.exportCsv(path, &error) ? TrendWindow::tr("Export failed: %1").arg(error)
         : n == 1                        ? TrendWindow::tr("1 reading exported: %1").arg(path)
                                         : TrendWindow::tr("%1 readings exported: %2").arg(n).arg(path);
}
