#include "trendTotals.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <cmath>

namespace {

// Its texts are the Trend window's.
QString windowTr(const char* text) { return QCoreApplication::translate("TrendWindow", text); }

QString elapsedText(double seconds) {
  const auto s = static_cast<long long>(std::floor(seconds));
  const long long days = s / 86400;
  const QString hms = QStringLiteral("%1:%2:%3")
                          .arg((s / 3600) % 24)
                          .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
                          .arg(s % 60, 2, 10, QLatin1Char('0'));
  return days > 0 ? QStringLiteral("%1 d %2").arg(days).arg(hms) : hms;
}

}  // namespace

TrendTotals::TrendTotals(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 4);
  layout->setSpacing(3);
  const auto tile = [&](const QString& title, const QString& tip) {
    auto* frame = new QFrame;
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setToolTip(tip);
    auto* v = new QVBoxLayout(frame);
    v->setContentsMargins(4, 2, 4, 2);
    v->setSpacing(0);
    auto* caption = new QLabel(title);
    QFont small = caption->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    caption->setFont(small);
    captions_[static_cast<std::size_t>(layout->count())] = caption;
    auto* value = new QLabel;
    QFont f = value->font();
    f.setBold(true);
    value->setFont(f);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->addWidget(caption);
    v->addWidget(value);
    layout->addWidget(frame, 1);
    return value;
  };
  label_EnergyImport = tile(windowTr("Active, imported"), windowTr("Drawn by the load: the sum of -P over the meter's intervals where P < 0"));
  label_EnergyExport = tile(windowTr("Active, exported"), windowTr("Fed back: the sum of P where P > 0"));
  label_EnergyLagging = tile(windowTr("Reactive, lagging"), windowTr("Inductive: the sum of -Q where Q < 0"));
  label_EnergyLeading = tile(windowTr("Reactive, leading"), windowTr("Capacitive: the sum of Q where Q > 0"));
  label_Elapsed = tile(windowTr("Elapsed"), windowTr("Meter time the totals cover: the sum of the intervals received"));
}

void TrendTotals::showTotals(const EnergyTotals& t, double meterSeconds) {
  label_EnergyImport->setText(QString::number(t.importKWh, 'f', 4) + windowTr(" kWh"));
  label_EnergyExport->setText(QString::number(t.exportKWh, 'f', 4) + windowTr(" kWh"));
  label_EnergyLagging->setText(QString::number(t.laggingKvarh, 'f', 4) + windowTr(" kvarh"));
  label_EnergyLeading->setText(QString::number(t.leadingKvarh, 'f', 4) + windowTr(" kvarh"));
  label_Elapsed->setText(elapsedText(meterSeconds));
}

void TrendTotals::setCaptionColour(const QColor& colour) {
  for (QLabel* caption : captions_) {
    QPalette p = caption->palette();
    p.setColor(QPalette::WindowText, colour);
    caption->setPalette(p);
  }
}
