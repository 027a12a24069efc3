#include "elidedLabel.h"

#include <QPainter>

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {}

QSize ElidedLabel::minimumSizeHint() const {
  QSize s = QLabel::minimumSizeHint();
  s.setWidth(fontMetrics().horizontalAdvance(QStringLiteral("Wo…")));
  return s;
}

void ElidedLabel::setFullText(const QString& text) {
  setText(text);
  setToolTip(text);
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(foregroundRole()));
  const QRect r = contentsRect();
  p.drawText(r, static_cast<int>(alignment()), fontMetrics().elidedText(text(), mode_, r.width()));
}
