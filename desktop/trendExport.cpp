#include "trendExport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QImageWriter>
#include <QPainter>
#include <QPixmap>
#include <QSaveFile>
#include <QWidget>
#include <cstdlib>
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

QString trendPictureCaption(const QString& meter, qint64 fromMs, qint64 toMs) {
  const QDateTime from = QDateTime::fromMSecsSinceEpoch(fromMs);
  const QDateTime to = QDateTime::fromMSecsSinceEpoch(toMs);
  const qint64 seconds = (toMs - fromMs + 500) / 1000;
  QString span;
  if (seconds >= 3600) span = QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
  else if (seconds >= 60) span = QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
  else span = QStringLiteral("%1 s").arg(seconds);
  span.replace(QStringLiteral(" 0 min"), QString()).replace(QStringLiteral(" 0 s"), QString());
  const QString fromText = from.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  const QString toText = to.toString(from.date() == to.date() ? QStringLiteral("HH:mm:ss") : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  const int offset = from.offsetFromUtc() / 60;  // minutes east of UTC
  const QString zone = QStringLiteral("%1%2:%3")
                           .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                           .arg(std::abs(offset) / 60, 2, 10, QLatin1Char('0'))
                           .arg(std::abs(offset) % 60, 2, 10, QLatin1Char('0'));
  return QStringLiteral("%1 · %2 · %3 to %4 (UTC%5)")
      .arg(meter.isEmpty() ? QStringLiteral("no meter") : meter, span, fromText, toText, zone);
}

bool saveTrendPicture(QWidget* picture, const QString& caption, const QString& path, QString* error) {
  const QImage charts = picture->grab().toImage();
  // The caption in a band above the charts, in the picture's own colours.
  QFont font = picture->font();
  font.setBold(true);
  const QFontMetrics fm(font);
  const int band = fm.height() * 2;
  QImage image(charts.width(), charts.height() + static_cast<int>(band * charts.devicePixelRatio()), charts.format());
  image.setDevicePixelRatio(charts.devicePixelRatio());
  image.fill(picture->palette().color(QPalette::Window));
  {
    QPainter p(&image);
    p.setFont(font);
    p.setPen(picture->palette().color(QPalette::WindowText));
    const QRect text(8, 0, static_cast<int>(charts.width() / charts.devicePixelRatio()) - 16, band);
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, fm.elidedText(caption, Qt::ElideMiddle, text.width()));
    p.drawImage(QPoint(0, band), charts);
  }
  QImageWriter writer(path, "png");
  // The caption in the file too, for a reader of its metadata.
  writer.setText(QStringLiteral("Title"), caption);
  const bool ok = writer.write(image);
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
