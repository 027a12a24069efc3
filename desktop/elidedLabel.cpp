#include "elidedLabel.h"

#include <QPainter>
#include <algorithm>

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {}

QSize ElidedLabel::minimumSizeHint() const {
  QSize s = QLabel::minimumSizeHint();
  s.setWidth(fontMetrics().horizontalAdvance(QStringLiteral("Wo…")));
  return s;
}

void ElidedLabel::setFullText(const QString& text, const QString& toolTip, int from, int length) {
  from_ = std::clamp(from, 0, static_cast<int>(text.size()));
  length_ = length < 0 ? static_cast<int>(text.size()) - from_ : std::min(length, static_cast<int>(text.size()) - from_);
  setText(text);
  setToolTip(toolTip.isEmpty() ? text : toolTip);
  update();
}

int ElidedLabel::extra() const { return width() - contentsRect().width(); }

int ElidedLabel::wholeWidth() const { return fontMetrics().horizontalAdvance(text()) + extra(); }

int ElidedLabel::leastWidth() const {
  const QString t = text();
  const int len = std::min(length_, static_cast<int>(t.size()) - from_);
  if (len <= 1) return wholeWidth();
  const QString kept = t.left(from_) + t.mid(from_, 1) + QStringLiteral("…") + t.mid(from_ + len);
  return std::min(fontMetrics().horizontalAdvance(kept), fontMetrics().horizontalAdvance(t)) + extra();
}

QString ElidedLabel::shownAt(int width) const {
  const QString t = text();
  const QFontMetrics fm = fontMetrics();
  if (fm.horizontalAdvance(t) <= width) return t;
  const int len = std::min(length_, static_cast<int>(t.size()) - from_);
  const QString head = t.left(from_);
  const QString tail = t.mid(from_ + len);
  const int room = width - fm.horizontalAdvance(head) - fm.horizontalAdvance(tail);
  const QString part = len > 0 ? fm.elidedText(t.mid(from_, len), mode_, room) : QString();
  // Too narrow even for the kept parts with one character of the rest: the whole text is cut.
  if (len <= 0 || part.isEmpty() || part == QStringLiteral("…")) return fm.elidedText(t, Qt::ElideRight, width);
  return head + part + tail;
}

QString ElidedLabel::shownText() const { return shownAt(contentsRect().width()); }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(foregroundRole()));
  p.drawText(contentsRect(), static_cast<int>(alignment()), shownText());
}
