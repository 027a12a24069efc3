// The Trend window with its real charts: what the series hold, the spans and the envelope at
// a day of readings, wheel and drag, the CSV read back, the picture; and, with the real
// controller and worker on a pseudo-terminal meter, how it follows the connection.
#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsLayout>
#include <QGraphicsTextItem>
#include <QImage>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <QScrollArea>
#include <memory>

#include "display.h"
#include "trendCsv.h"
#include "trendWindow.h"
#include "window_pty.h"
#include "workbook.h"

using namespace QtCharts;

namespace {

constexpr qint64 t0 = 1'699'920'000'000;  // ms since the epoch: midnight UTC, on every round step
constexpr TrendQuantity allQuantities[] = {TrendQuantity::Vrms,      TrendQuantity::Irms,    TrendQuantity::Freq,
                                           TrendQuantity::Pactive,   TrendQuantity::Preactive,
                                           TrendQuantity::Papparent, TrendQuantity::Pfactor};

// Reading i of a load that changes with every reading.
meterData reading(int i) {
  meterData r;
  r.Vrms = 230.0 + (i % 7) * 0.125;
  r.Irms = 5.0 + (i % 13) * 0.01;
  r.Freq = 50.0 - (i % 5) * 0.01;
  r.Pactive = -1150.0 - (i % 11);
  r.Preactive = -200.0 + (i % 3);
  r.Papparent = 1167.262 + (i % 17) * 0.001;
  r.Pfactor = 0.985 - (i % 4) * 0.001;
  r.Counter = static_cast<uint64_t>(i) + 1;
  return r;
}

double valueOf(const meterData& r, TrendQuantity q) {
  const double v[] = {r.Vrms, r.Irms, r.Freq, r.Pactive, r.Preactive, r.Papparent, r.Pfactor};
  return v[static_cast<int>(q)];
}

// A shown Trend window of its own, fed n readings a second apart.
struct Shown {
  TrendWindow w;
  explicit Shown(int n, int (*spikeAt)(int) = nullptr) {
    w.resize(1000, 800);
    w.show();
    for (int i = 0; i < n; ++i) {
      meterData r = reading(i);
      if (spikeAt && spikeAt(i)) r.Pactive = spikeAt(i);
      w.addReadingAt(t0 + i * 1000LL, r);
    }
    w.refresh();
  }
};

QValueAxis* timeAxis(const TrendWindow& w, int chart) {
  return qobject_cast<QValueAxis*>(w.chartView(chart)->chart()->axes(Qt::Horizontal).first());
}
qint64 axisFrom(const TrendWindow& w, int chart) { return static_cast<qint64>(timeAxis(w, chart)->min()); }
qint64 axisTo(const TrendWindow& w, int chart) { return static_cast<qint64>(timeAxis(w, chart)->max()); }

void chooseSpan(TrendWindow& w, TrendViewport::Span span) {
  w.comboBox_TrendSpan->setCurrentIndex(static_cast<int>(span));
  emit w.comboBox_TrendSpan->activated(static_cast<int>(span));  // what a choice in the list sends
}

QList<QByteArray> csvFields(const QByteArray& line) { return line.trimmed().split(','); }

// The labels on the charts that Qt Charts had to cut short.
QStringList cutLabels(const TrendWindow& w) {
  QStringList out;
  for (int c = 0; c < 3; ++c) {
    for (QGraphicsItem* item : w.chartView(c)->scene()->items()) {
      const auto* text = qgraphicsitem_cast<QGraphicsTextItem*>(item);
      if (!text || !text->isVisible()) continue;
      const QString t = text->toPlainText();
      if (t.contains(QStringLiteral("...")) || t.contains(QChar(0x2026)))
        out << QStringLiteral("%1 in chart %2 at %4,%5 (plot %3 px high)").arg(t).arg(c).arg(w.chartView(c)->chart()->plotArea().height()).arg(text->scenePos().x()).arg(text->scenePos().y());
    }
  }
  return out;
}

// Tick labels that read the same as another of their axis (a step finer than the labels'
// precision).
QStringList repeatedLabels(const TrendWindow& w) {
  QStringList out;
  for (int c = 0; c < 3; ++c) {
    const QRectF plot = w.chartView(c)->chart()->plotArea();
    QStringList left, right;
    for (QGraphicsItem* item : w.chartView(c)->scene()->items()) {
      const auto* text = qgraphicsitem_cast<QGraphicsTextItem*>(item);
      if (!text || !text->isVisible()) continue;
      const QRectF box = text->sceneBoundingRect();
      if (box.center().y() < plot.top() - 1 || box.center().y() > plot.bottom() + 1) continue;
      QStringList& side = box.center().x() < plot.left() ? left : right;
      if (box.center().x() >= plot.left() && box.center().x() <= plot.right()) continue;
      const QString t = text->toPlainText();
      if (t.isEmpty()) continue;
      if (side.contains(t)) out << QStringLiteral("%1 twice in chart %2").arg(t).arg(c);
      side << t;
    }
  }
  return out;
}

// Every chart laid out for its axes as they are now: a change to an axis invalidates its
// chart's layout and asks the event loop for a new one, which activates it again.
bool chartsLaidOut(const TrendWindow& w) {
  for (int c = 0; c < 3; ++c) {
    const QGraphicsLayout* layout = w.chartView(c)->chart()->layout();
    if (!layout || !layout->isActivated()) return false;
  }
  return true;
}

// The controls of the window that lie (partly) outside it.
QStringList controlsOutside(const TrendWindow& w) {
  QStringList out;
  const QRect inside = w.rect();
  for (QWidget* c : w.findChildren<QWidget*>()) {
    if (!qobject_cast<QAbstractButton*>(c) && !qobject_cast<QComboBox*>(c)) continue;
    const QRect r(c->mapTo(&w, QPoint(0, 0)), c->size());
    // The least width a layout gives it: its minimum size where one is set.
    const int least = c->minimumWidth() > 0 ? c->minimumWidth() : c->minimumSizeHint().width();
    if (!c->isVisible() || !inside.contains(r) || r.width() < least)
      out << QStringLiteral("%1 \"%2\" at %3,%4 %5x%6 (needs %7)")
                 .arg(QString::fromLatin1(c->metaObject()->className()),
                      qobject_cast<QAbstractButton*>(c) ? qobject_cast<QAbstractButton*>(c)->text() : c->objectName())
                 .arg(r.x())
                 .arg(r.y())
                 .arg(r.width())
                 .arg(r.height())
                 .arg(least);
  }
  return out;
}


}  // namespace

class TrendWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void one_point_per_reading() {
    Shown s(40);
    for (TrendQuantity q : allQuantities) {
      const QVector<QPointF> pts = s.w.line(q)->pointsVector();
      QCOMPARE(pts.size(), 40);
      for (int i = 0; i < 40; ++i) {
        QCOMPARE(static_cast<qint64>(pts[i].x()), t0 + i * 1000LL);
        QCOMPARE(pts[i].y(), valueOf(reading(i), q));
      }
    }
    // A short connection starts at the left edge of the 10-minute span.
    QCOMPARE(axisFrom(s.w, 0), t0);
    QCOMPARE(axisTo(s.w, 2), t0 + 600'000);
    // One more reading is one more point, once the window has redrawn.
    s.w.addReadingAt(t0 + 40'000, reading(40));
    QTRY_COMPARE(s.w.line(TrendQuantity::Pactive)->count(), 41);
    // The value axes cover the values shown.
    auto* power = qobject_cast<QValueAxis*>(s.w.line(TrendQuantity::Pactive)->attachedAxes().last());
    QVERIFY(power->min() <= -1160.0 && power->max() >= 1167.278);
  }

  // 45 s without a reading, then a load of another current: no line across the silence on
  // any chart; a new connection starts a line of its own.
  void a_silence_breaks_every_line() {
    Shown s(10);
    for (int i = 0; i < 10; ++i) {
      meterData r = reading(10 + i);
      r.Irms = 4.37;
      s.w.addReadingAt(t0 + 9000 + 45'000 + i * 1000LL, r);
    }
    s.w.refresh();
    for (TrendQuantity q : allQuantities) {
      const QList<QLineSeries*> lines = s.w.segments(q);
      QList<QVector<QPointF>> drawn;
      for (QLineSeries* l : lines)
        if (l->count() > 0) drawn.append(l->pointsVector());
      QCOMPARE(drawn.size(), 2);
      QCOMPARE(drawn[0].size(), 10);
      QCOMPARE(drawn[1].size(), 10);
      QCOMPARE(static_cast<qint64>(drawn[0].last().x()), t0 + 9000);
      QCOMPARE(static_cast<qint64>(drawn[1].first().x()), t0 + 54'000);
      for (QLineSeries* l : lines) {
        QCOMPARE(l->pen().color(), lines.first()->pen().color());
        QCOMPARE(l->attachedAxes(), lines.first()->attachedAxes());
      }
    }
    QCOMPARE(s.w.segments(TrendQuantity::Irms)[1]->at(0).y(), 4.37);
    // Switched off, every stretch of the line goes.
    s.w.checkBox_Series[static_cast<int>(TrendQuantity::Vrms)]->setChecked(false);
    for (QLineSeries* l : s.w.segments(TrendQuantity::Vrms)) QVERIFY(!l->isVisible());
    s.w.checkBox_Series[static_cast<int>(TrendQuantity::Vrms)]->setChecked(true);

    s.w.connectionStarted(QStringLiteral("bench"));
    for (int i = 0; i < 5; ++i) s.w.addReadingAt(t0 + 120'000 + i * 1000LL, reading(i));
    s.w.refresh();
    for (TrendQuantity q : allQuantities) {
      const QList<QLineSeries*> lines = s.w.segments(q);
      QCOMPARE(lines.first()->count(), 5);
      QCOMPARE(static_cast<qint64>(lines.first()->at(0).x()), t0 + 120'000);
      for (int k = 1; k < lines.size(); ++k) QCOMPARE(lines[k]->count(), 0);
    }
  }

  // Lines of one chart differ in their strokes, so that two lying on one another are both
  // seen: a steady V and I (and f and PF) sit in the middle of their axes.
  void lines_of_a_chart_differ_in_stroke() {
    Shown s(30);
    for (int c = 0; c < 3; ++c) {
      QList<QPen> pens;
      for (TrendQuantity q : allQuantities)
        if (s.w.line(q)->chart() == s.w.chartView(c)->chart()) pens << s.w.line(q)->pen();
      QVERIFY(pens.size() >= 2);
      for (int i = 0; i < pens.size(); ++i)
        for (int j = i + 1; j < pens.size(); ++j)
          QVERIFY2(pens[i].style() != pens[j].style() || pens[i].widthF() != pens[j].widthF(), qPrintable(QString::number(c)));
    }
    const QPointF mid = s.w.line(TrendQuantity::Vrms)->at(15);
    QCOMPARE(mid.y(), valueOf(reading(15), TrendQuantity::Vrms));
  }

  void spans_and_envelope_at_a_day_of_readings() {
    // 86,400 readings, with one spike up and one dip down in the middle of the day.
    Shown s(86'400, [](int i) { return i == 43'210 ? 5000 : i == 50'000 ? -9000 : 0; });
    QCOMPARE(s.w.series().size(), std::size_t{86'400});
    // Most of the day is in the spill file; the export reads it back, every reading in order.
    QVERIFY(s.w.series().residentReadings() < 20'000);
    QCOMPARE(QString::fromStdString(s.w.series().archiveError()), QString());
    {
      QTemporaryDir dir;
      const QString path = dir.filePath(QStringLiteral("day.csv"));
      QString error;
      QVERIFY2(s.w.exportCsv(path, &error), qPrintable(error));
      QFile f(path);
      QVERIFY(f.open(QIODevice::ReadOnly));
      f.readLine();
      qulonglong rows = 0;
      while (!f.atEnd()) {
        const QList<QByteArray> fields = csvFields(f.readLine());
        QCOMPARE(fields.value(2).toULongLong(), ++rows);
      }
      QCOMPARE(rows, qulonglong{86'400});
    }
    const qint64 right = t0 + 86'400'000;  // the right edge moves on in round steps
    const int columns = s.w.chartView(0)->columns();
    QVERIFY(columns > 500);

    struct Case {
      TrendViewport::Span span;
      qint64 fromMs;
    };
    const Case cases[] = {{TrendViewport::Span::OneMinute, right - 60'000},
                          {TrendViewport::Span::TenMinutes, right - 600'000},
                          {TrendViewport::Span::OneHour, right - 3'600'000},
                          {TrendViewport::Span::Whole, t0}};
    for (const Case& c : cases) {
      chooseSpan(s.w, c.span);
      for (int chart = 0; chart < 3; ++chart) {
        QCOMPARE(axisFrom(s.w, chart), c.fromMs);
        QCOMPARE(axisTo(s.w, chart), right);
      }
      // Time ticks fall on whole steps of local time: whole minutes from 10 minutes up.
      auto* ticks = qobject_cast<QCategoryAxis*>(timeAxis(s.w, 2));
      QVERIFY(ticks->count() >= 3);
      for (const QString& label : ticks->categoriesLabels()) {
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ticks->endValue(label)));
        QVERIFY(at.time().msec() == 0 && (c.span == TrendViewport::Span::OneMinute || at.time().second() == 0));
        QVERIFY(at.toMSecsSinceEpoch() >= c.fromMs && at.toMSecsSinceEpoch() <= right);
      }
      for (TrendQuantity q : allQuantities) {
        // At most two points per column, and the neighbour just before the window.
        QVERIFY2(s.w.line(q)->count() <= 2 * columns + 3, qPrintable(QString::number(s.w.line(q)->count())));
      }
    }
    // A minute is 60 readings: each its own point, and the one before.
    chooseSpan(s.w, TrendViewport::Span::OneMinute);
    QCOMPARE(s.w.line(TrendQuantity::Vrms)->count(), 61);
    // The whole day keeps the spike and the dip.
    chooseSpan(s.w, TrendViewport::Span::Whole);
    const QVector<QPointF> p = s.w.line(TrendQuantity::Pactive)->pointsVector();
    QVERIFY(p.contains(QPointF(static_cast<qreal>(t0 + 43'210'000), 5000.0)));
    QVERIFY(p.contains(QPointF(static_cast<qreal>(t0 + 50'000'000), -9000.0)));
    auto* power = qobject_cast<QValueAxis*>(s.w.line(TrendQuantity::Pactive)->attachedAxes().last());
    QVERIFY(power->min() <= -9000.0 && power->max() >= 5000.0);
  }

  void wheel_zooms_and_drag_pauses() {
    Shown s(7200);  // two hours
    const qint64 last = t0 + 7'199'000;
    TrendChartView* view = s.w.chartView(1);
    const QPoint middle = view->rect().center();
    QWheelEvent in(middle, view->mapToGlobal(middle), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(view->viewport(), &in);
    // Following: the right edge stays with the newest reading (on the next 30 s), 8 minutes shown.
    QCOMPARE(axisTo(s.w, 0), last + 1'000);
    QCOMPARE(axisFrom(s.w, 0), last + 1'000 - 480'000);

    // Dragging to the right shows earlier readings and pauses.
    const QPoint right = middle + QPoint(view->columns() / 4, 0);
    QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, middle);
    QMouseEvent move(QEvent::MouseMove, right, view->mapToGlobal(right), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &move);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, right);
    QVERIFY(s.w.pushButton_TrendPause->isChecked());
    const qint64 to = axisTo(s.w, 0);
    QVERIFY2(std::abs(to - (last + 1'000 - 120'000)) < 2'000, qPrintable(QString::number(last - to)));
    // Paused, new readings leave the window where it is.
    s.w.addReadingAt(t0 + 7'200'000, reading(7200));
    s.w.refresh();
    QCOMPARE(axisTo(s.w, 0), to);
    // Follow again.
    s.w.pushButton_TrendPause->click();
    QCOMPARE(axisTo(s.w, 0), t0 + 7'200'000);
  }

  void series_switch_off_and_on() {
    Shown s(30);
    s.w.checkBox_Series[static_cast<int>(TrendQuantity::Irms)]->click();
    QVERIFY(!s.w.line(TrendQuantity::Irms)->isVisible());
    QCOMPARE(s.w.line(TrendQuantity::Irms)->count(), 0);
    QCOMPARE(s.w.line(TrendQuantity::Vrms)->count(), 30);
    s.w.checkBox_Series[static_cast<int>(TrendQuantity::Irms)]->click();
    QVERIFY(s.w.line(TrendQuantity::Irms)->isVisible());
    QCOMPARE(s.w.line(TrendQuantity::Irms)->count(), 30);
  }

  void totals_elapsed_and_reset() {
    Shown s(3600);  // an hour of -1150 W ... -1160 W at 50 Hz and below: intervals of 1 s and more
    EnergyIntegrator e;
    for (int i = 0; i < 3600; ++i) e.add(reading(i));
    QCOMPARE(s.w.totals(), e.totals());
    QCOMPARE(s.w.label_EnergyImport->text(), QString::number(e.totals().importKWh, 'f', 4) + QStringLiteral(" kWh"));
    QCOMPARE(s.w.label_EnergyExport->text(), QStringLiteral("0.0000 kWh"));
    QCOMPARE(s.w.label_EnergyLagging->text(), QString::number(e.totals().laggingKvarh, 'f', 4) + QStringLiteral(" kvarh"));
    // Below 50 Hz an interval is longer than a second: an hour of readings and a little.
    QCOMPARE(s.w.label_Elapsed->text(), QStringLiteral("1:00:%1").arg(int(e.meterSeconds()) - 3600, 2, 10, QLatin1Char('0')));
    s.w.pushButton_EnergyReset->click();
    QCOMPARE(s.w.totals(), EnergyTotals{});
    QCOMPARE(s.w.label_EnergyImport->text(), QStringLiteral("0.0000 kWh"));
    QCOMPARE(s.w.label_Elapsed->text(), QStringLiteral("0:00:00"));
    QCOMPARE(s.w.series().size(), std::size_t{3600});  // the charts keep their readings
  }

  // An hour of readings of a simulation faster than real time, all read within a second.
  void an_hour_read_at_once_spans_an_hour() {
    TrendWindow w;
    w.resize(1000, 800);
    w.show();
    for (int i = 0; i < 3600; ++i) w.addReadingAt(t0 + i / 4, reading(i));
    chooseSpan(w, TrendViewport::Span::Whole);
    w.refresh();
    const qint64 meterMs = w.series().lastMs() - w.series().firstMs();
    QVERIFY2(meterMs > 3'590'000 && meterMs < 3'610'000, qPrintable(QString::number(meterMs)));
    QCOMPARE(w.series().lastMs(), t0 + 3599 / 4);
    for (int chart = 0; chart < 3; ++chart) {
      QVERIFY(axisFrom(w, chart) <= w.series().firstMs());
      QVERIFY(axisTo(w, chart) >= w.series().lastMs());
      QVERIFY(axisTo(w, chart) - axisFrom(w, chart) < 2 * meterMs);
    }
    // The points spread over the hour, not one column.
    const auto pts = w.line(TrendQuantity::Pactive)->pointsVector();
    QVERIFY(pts.size() > 500);
    QVERIFY(pts.last().x() - pts.first().x() > 3'500'000);
  }

  // At its smallest, and as large as at the start, with an hour of readings, a minute of
  // them and none: every control in the window, every tick label whole and each its own.
  void fits_at_its_smallest_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("readings");
    QTest::newRow("640 x 480, an hour") << QSize(640, 480) << 3600;
    QTest::newRow("640 x 480, a minute") << QSize(640, 480) << 60;
    QTest::newRow("1000 x 800, none yet") << QSize(1000, 800) << 0;
    QTest::newRow("1000 x 700, an hour") << QSize(1000, 700) << 3600;
    QTest::newRow("862 x 565, an hour") << QSize(862, 565) << 3600;
  }
  void fits_at_its_smallest() {
    QFETCH(QSize, size);
    QFETCH(int, readings);
    TrendWindow w;
    QCOMPARE(w.minimumSize(), QSize(TrendWindow::minWidth, TrendWindow::minHeight));
    w.resize(size);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    for (int i = 0; i < readings; ++i) {
      meterData r = reading(i);
      r.Pactive = -1150.0 - 3000.0 * std::sin(i / 300.0);  // a range of thousands
      w.addReadingAt(t0 + i * 1000LL, r);
    }
    chooseSpan(w, TrendViewport::Span::Whole);
    w.refresh();
    QApplication::processEvents();
    w.refresh();  // with the margins the labels asked for
    // Qt Charts lays the new axes out from the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(chartsLaidOut(w), 10000);
    if (qEnvironmentVariableIsSet("AC_TREND_SHOT")) w.grab().save(qEnvironmentVariable("AC_TREND_SHOT"));
    QCOMPARE(w.size(), size);
    // Qt Charts lays its labels out from the event loop: given the time a busy machine needs.
    QTRY_VERIFY2(controlsOutside(w).isEmpty(), qPrintable(controlsOutside(w).join(", ")));
    for (QLabel* total : {w.label_EnergyImport, w.label_EnergyExport, w.label_EnergyLagging, w.label_EnergyLeading,
                          w.label_Elapsed})
      QVERIFY2(total->width() >= total->minimumSizeHint().width(), qPrintable(total->text()));
    QTRY_VERIFY2(cutLabels(w).isEmpty(), qPrintable(cutLabels(w).join(", ")));
    QVERIFY2(repeatedLabels(w).isEmpty(), qPrintable(repeatedLabels(w).join(", ")));
    // The three plot areas line up.
    for (int c = 1; c < 3; ++c)
      QCOMPARE(w.chartView(c)->chart()->plotArea().left(), w.chartView(0)->chart()->plotArea().left());
  }

  // The same under QT_SCALE_FACTOR=2, in a process of its own (the factor is read at start).
  void fits_at_twice_the_scale() {
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) QSKIP("this run is the scaled one");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QCoreApplication::applicationFilePath(),
            {QStringLiteral("fits_at_its_smallest"), QStringLiteral("opens_within_its_screen")});
    QVERIFY(p.waitForFinished(60000));
    const QByteArray said = p.readAll();
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, said.right(3000).constData());
  }

  // QT_SCALE_FACTOR=2 on a real X screen of 1280 x 900 (Xvfb, on a display number it picks).
  void opens_within_a_scaled_1280_by_900_screen() {
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) QSKIP("this run is the scaled one");
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) QSKIP("no Xvfb");
    QProcess server;
    server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("1280x900x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QVERIFY(server.waitForStarted());
    QByteArray display;
    QVERIFY(QTest::qWaitFor([&] { display += server.readAllStandardOutput(); return display.contains('\n'); }, 20000));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(display.trimmed()));
    env.insert(QStringLiteral("AC_TREND_ROOM_FOR_ALL"), QStringLiteral("1"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("opens_within_its_screen")});
    QVERIFY(p.waitForFinished(60000));
    const QByteArray said = p.readAll();
    server.terminate();
    server.waitForFinished(10000);
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, said.right(3000).constData());
    QVERIFY2(said.contains("screen 640x450"), said.right(3000).constData());
  }

  // Within the screen's room whatever its size and scale: every control inside the window,
  // or (on a screen smaller than the controls need) reached by scrolling.
  void opens_within_its_screen() {
    TrendWindow w;
    w.showAndRaise();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QApplication::processEvents();  // fitted again to the frame drawn
    const QRect room = w.screen()->availableGeometry();
    QVERIFY2(room.contains(w.frameGeometry()) && room.contains(w.geometry()), qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6").arg(w.x()).arg(w.y())
                                                         .arg(w.width()).arg(w.height()).arg(room.width()).arg(room.height())));
    QVERIFY(w.width() <= 1000 && w.height() <= 800);
    auto* scroll = w.findChild<QScrollArea*>(QStringLiteral("trendScroll"));
    QVERIFY(scroll);
    const QSize needs = scroll->widget()->layout()->minimumSize();
    // A screen of 1280 x 900 at twice the scale has room for all of them.
    if (qEnvironmentVariableIsSet("AC_TREND_ROOM_FOR_ALL")) QVERIFY(w.width() >= needs.width() && w.height() >= needs.height());
    if (w.width() >= needs.width() && w.height() >= needs.height()) {
      QTRY_VERIFY2(controlsOutside(w).isEmpty(), qPrintable(controlsOutside(w).join(", ")));
    }
    for (QWidget* c : w.findChildren<QWidget*>()) {
      if (!qobject_cast<QAbstractButton*>(c) && !qobject_cast<QComboBox*>(c)) continue;
      scroll->ensureWidgetVisible(c, 0, 0);
      QApplication::processEvents();
      const QRect r(c->mapTo(&w, QPoint(0, 0)), c->size());
      QVERIFY2(w.rect().contains(r), qPrintable(c->objectName() + QStringLiteral(" at %1,%2").arg(r.x()).arg(r.y())));
    }
    qInfo("screen %dx%d, window %dx%d at %d,%d, controls need %dx%d", room.width(), room.height(), w.width(),
          w.height(), w.x(), w.y(), needs.width(), needs.height());
  }

  // A dark palette: text and grid from it, the plot area in its base colour.
  void colours_follow_the_palette() {
    const QPalette saved = QApplication::palette();
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Base, QColor(0x10, 0x10, 0x10));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Mid, QColor(0x60, 0x60, 0x60));
    dark.setColor(QPalette::PlaceholderText, QColor(0xaa, 0xaa, 0xaa));
    QApplication::setPalette(dark);
    {
      Shown s(600);
      for (int c = 0; c < 3; ++c) {
        QCOMPARE(timeAxis(s.w, c)->labelsColor(), dark.color(QPalette::WindowText));
        QCOMPARE(timeAxis(s.w, c)->gridLineColor(), dark.color(QPalette::Mid));
      }
      // The power chart's one value axis reads in the palette's text colour.
      QCOMPARE(s.w.chartView(0)->chart()->axes(Qt::Vertical).first()->labelsColor(), dark.color(QPalette::WindowText));
      // Most of the plot area is background (lines and grid cross it).
      const QImage shot = s.w.chartView(0)->grab().toImage();
      const QRect area = s.w.chartView(0)->chart()->plotArea().toRect().adjusted(2, 2, -2, -2);
      int base = 0, all = 0;
      for (int y = area.top(); y < area.bottom(); y += 3)
        for (int x = area.left(); x < area.right(); x += 3, ++all) base += QColor(shot.pixel(x, y)) == dark.color(QPalette::Base);
      QVERIFY2(base > all * 3 / 4, qPrintable(QStringLiteral("%1 of %2").arg(base).arg(all)));
    }
    QApplication::setPalette(saved);
  }

  void csv_export_reads_back() {
    QTemporaryDir dir;
    Shown s(500);
    meterData extreme = reading(500);
    extreme.Pactive = -18014398509481984.0;
    extreme.Papparent = 18014398509481984.0;
    s.w.addReadingAt(t0 + 500'123, extreme);
    const QString path = dir.filePath(QStringLiteral("trend.csv"));
    QString error;
    QVERIFY2(s.w.exportCsv(path, &error), qPrintable(error));

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readLine().trimmed(), QByteArray(trendCsvHeader));
    EnergyIntegrator e;
    for (int i = 0; i <= 500; ++i) {
      const meterData r = i < 500 ? reading(i) : extreme;
      const qint64 at = i < 500 ? t0 + i * 1000LL : t0 + 500'123;
      e.add(r);
      const QList<QByteArray> fields = csvFields(f.readLine());
      QCOMPARE(fields.size(), 14);
      // Paced as the meter's intervals: the axis time is the arrival.
      for (int c : {0, 1})
        QCOMPARE(QDateTime::fromString(QString::fromLatin1(fields[c]), Qt::ISODateWithMs).toMSecsSinceEpoch(), at);
      QCOMPARE(fields[2].toULongLong(), r.Counter);
      for (TrendQuantity q : allQuantities) QCOMPARE(fields[3 + static_cast<int>(q)].toDouble(), valueOf(r, q));
      const EnergyTotals t = e.totals();
      const double energy[] = {t.importKWh, t.exportKWh, t.laggingKvarh, t.leadingKvarh};
      for (int k = 0; k < 4; ++k) QVERIFY(std::abs(fields[10 + k].toDouble() - energy[k]) <= 5e-10);
    }
    QVERIFY(f.atEnd());

    // A directory that is not there: the reason, and no file.
    QVERIFY(!s.w.exportCsv(dir.filePath(QStringLiteral("missing/trend.csv")), &error));
    QVERIFY(!error.isEmpty());
  }

  void picture_is_written() {
    QTemporaryDir dir;
    Shown s(600);
    const QString path = dir.filePath(QStringLiteral("trend.png"));
    QString error;
    QVERIFY2(s.w.savePicture(path, &error), qPrintable(error));
    QImage image;
    QVERIFY(image.load(path, "PNG"));
    QVERIFY(image.width() > 800 && image.height() > 600);
    // Not a blank: the lines are drawn in their colours.
    const QColor powerColour(0x1f77b4);
    int coloured = 0;
    for (int y = 0; y < image.height(); y += 2) {
      for (int x = 0; x < image.width(); x += 2) coloured += image.pixelColor(x, y) == powerColour;
    }
    QVERIFY2(coloured > 50, qPrintable(QString::number(coloured)));
    // Above the charts: the meter, the span and its dates, drawn and in the file's text.
    const QString from = QDateTime::fromMSecsSinceEpoch(t0).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const QString to = QDateTime::fromMSecsSinceEpoch(t0 + 600'000).toString(QStringLiteral("HH:mm:ss"));
    QCOMPARE(image.text(QStringLiteral("Title")).left(40),
             (QStringLiteral("no meter · 10 min · ") + from + QStringLiteral(" to ") + to).left(40));
    QVERIFY2(image.text(QStringLiteral("Title")).contains(QStringLiteral(" to ") + to + QStringLiteral(" (UTC")),
             qPrintable(image.text(QStringLiteral("Title"))));
    s.w.connectionStarted(QStringLiteral("bench"));
    QVERIFY(s.w.savePicture(path, &error));
    QVERIFY(image.load(path, "PNG"));
    QVERIFY2(image.text(QStringLiteral("Title")).startsWith(QStringLiteral("bench · ")), qPrintable(image.text(QStringLiteral("Title"))));
    int inked = 0;  // the caption's letters in the band above the charts
    const QColor background = image.pixelColor(2, 2);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 300; ++x) inked += image.pixelColor(x, y) != background;
    QVERIFY2(inked > 100, qPrintable(QString::number(inked)));
    QVERIFY(!s.w.savePicture(dir.filePath(QStringLiteral("missing/trend.png")), &error));
    QVERIFY(!error.isEmpty());
  }

  void follows_the_connection() {
    QTemporaryDir runtime, work;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    PublishedPty meter(QStringLiteral("bench"));
    QVERIFY(meter.ok());
    MainWindow window;
    Workbook::Options o;
    o.directory = work.path().toStdString();
    Ui_CusMainWindow ui(&window, std::make_unique<Workbook>(o));
    window.function = [&ui] { ui.closeEvent(); };
    window.show();

    // View > Trend opens the window; the menu bar holds View, then Meter, then Help.
    QCOMPARE(ui.menubar->actions().size(), 3);
    QCOMPARE(ui.menubar->actions().at(1)->text(), QStringLiteral("&Meter"));
    QCOMPARE(ui.menubar->actions().at(2)->text(), QStringLiteral("&Help"));
    QMenu* view = ui.menubar->actions().first()->menu();
    QCOMPARE(ui.menubar->actions().first()->text(), QStringLiteral("&View"));
    QVERIFY(view && view->actions().size() == 1);
    TrendWindow* trend = ui.trendWindow;
    QVERIFY(!trend->isVisible());
    view->actions().first()->trigger();
    QVERIFY(trend->isVisible());

    const QString port = QStringLiteral("Simulated meter (bench)");
    const auto connectAndSend = [&](int frames) {
      QTRY_VERIFY(ui.comboBox_McuPortSelection->findText(port) >= 0);
      ui.comboBox_McuPortSelection->setCurrentText(port);
      ui.pushButton_McuUartOpen->click();
      QTRY_COMPARE(ui.lineEdit_McuStatus->text(), QStringLiteral("Port bench open success!"));
      for (int k = 1; k <= frames; ++k) {
        RawFrame f = exampleFrame();
        f.VRMS = 3768320u + 16384u * static_cast<uint32_t>(k);  // 230 + k V
        QVERIFY(meter.send(f));
        QTRY_COMPARE(trend->series().size(), static_cast<std::size_t>(k));
      }
    };
    connectAndSend(3);
    QCOMPARE(trend->series()[2][TrendQuantity::Vrms], 233.0);
    // Frames a few ms apart share a pixel column: its minimum and maximum are drawn.
    const auto lastVrms = [&] {
      const QVector<QPointF> p = trend->line(TrendQuantity::Vrms)->pointsVector();
      return p.isEmpty() ? 0.0 : p.constLast().y();
    };
    QTRY_COMPARE(lastVrms(), 233.0);
    QCOMPARE(trend->windowTitle(), QStringLiteral("acdesk Trend: bench"));

    // The status bar has the connection's imported energy: 3 intervals of 1 s at 1150 W.
    EnergyLabel* energy = ui.statusEnergy;
    QVERIFY(energy->isVisible() && ui.statusbar->isAncestorOf(energy));
    QTRY_COMPARE(energy->text(), QStringLiteral("Imported: 0.0010 kWh"));
    QCOMPARE(energy->totals().importKWh, trend->totals().importKWh);
    // The Trend window's Reset is its own: the status bar keeps the connection's total.
    trend->pushButton_EnergyReset->click();
    QCOMPARE(trend->totals().importKWh, 0.0);
    QVERIFY(std::abs(energy->totals().importKWh - 3 * 1150.0 / 3.6e6) < 1e-12);

    // Disconnect keeps what the window and the status bar have.
    ui.pushButton_McuUartClose->click();
    QTRY_VERIFY(ui.lineEdit_Counter->text().isEmpty());
    QCOMPARE(trend->series().size(), std::size_t{3});
    QVERIFY(!trend->label_TrendStatus->text().isEmpty());
    QCOMPARE(energy->text(), QStringLiteral("Imported: 0.0010 kWh"));

    // The next Connect starts both again from nothing.
    connectAndSend(2);
    QCOMPARE(trend->series()[0].counter, uint64_t{4});
    QCOMPARE(trend->series()[1][TrendQuantity::Vrms], 232.0);
    QVERIFY(std::abs(trend->totals().importKWh - 2 * 1150.0 / 3.6e6) < 1e-12);
    QTRY_COMPARE(energy->text(), QStringLiteral("Imported: 0.0006 kWh"));
    window.close();
  }
};

QTEST_MAIN(TrendWindowTest)
#include "test_trendWindow.moc"
