// The Trend window's files: Export CSV (every reading, written whole or not at all) and Save
// picture (a PNG image), each saying why it failed; and the dialogs that ask where they go.
#pragma once

#include <QString>
#include <functional>

class QWidget;
class TrendSeries;

// Writes a file at a path; false, with the reason in the QString, on failure.
using TrendFileWriter = std::function<bool(const QString& path, QString* error)>;

// Every reading of `series` (those in its spill file too) and the running energy totals as
// CSV, written in pieces; false (with the reason) on failure.
bool exportTrendCsv(const TrendSeries& series, const QString& path, QString* error = nullptr);
// What `picture` shows as a PNG image, under a band with `caption` (also the image's
// "Title" text); false (with the reason) on failure.
bool saveTrendPicture(QWidget* picture, const QString& caption, const QString& path, QString* error = nullptr);
// "bench · 10 min · 2027-01-04 03:30:00 to 03:40:00 (UTC+01:00)": the meter, the span shown
// and its local dates and times.
QString trendPictureCaption(const QString& meter, qint64 fromMs, qint64 toMs);

// The name a save proposes: YYYY-MM-DD-HH-MM-trend.<suffix> in the working directory.
QString trendFileName(const QString& suffix);

// Ask for a file (proposing trendFileName), over `parent`, and write it with `write`; what
// the window's status then says, or "" when the dialog was cancelled.
QString savePictureAs(QWidget* parent, const TrendFileWriter& write);
QString exportCsvAs(QWidget* parent, qulonglong readings, const TrendFileWriter& write);
