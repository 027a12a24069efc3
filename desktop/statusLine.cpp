#include "statusLine.h"

#include <algorithm>
#include <numeric>
#include <vector>

StatusLine::StatusLine(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void StatusLine::add(ElidedLabel* label, Side side, int givesWay) {
  label->setParent(this);
  entries_.append({label, side, givesWay});
  label->show();
  place();
}

QSize StatusLine::sizeHint() const {
  int w = 0, h = 0;
  for (const Entry& e : entries_) {
    w += e.label->wholeWidth() + spacing;
    h = std::max(h, e.label->sizeHint().height());
  }
  return {w, h};
}

QSize StatusLine::minimumSizeHint() const {
  // As little as the labels' own least: no text widens the window.
  int w = 0, h = 0;
  for (const Entry& e : entries_) {
    w += e.label->minimumSizeHint().width() + spacing;
    h = std::max(h, e.label->minimumSizeHint().height());
  }
  return {w, h};
}

void StatusLine::resizeEvent(QResizeEvent*) { place(); }

bool StatusLine::event(QEvent* event) {
  // A label's new text asks its parent for a new layout.
  if (event->type() == QEvent::LayoutRequest) place();
  return QWidget::event(event);
}

void StatusLine::place() {
  const int n = static_cast<int>(entries_.size());
  if (n == 0) return;
  int room = width() - spacing * (n - 1);
  std::vector<int> w(n, 0);
  // Whole texts first, then what every other entry keeps.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < n; ++i) {
      const Entry& e = entries_[i];
      if ((pass == 0) != (e.givesWay == 0)) continue;
      const int want = pass == 0 ? e.label->wholeWidth() : e.label->leastWidth();
      w[i] = std::clamp(want, 0, std::max(room, 0));
      room -= w[i];
    }
  }
  // The rest: first to the entries that give way last.
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return entries_[a].givesWay < entries_[b].givesWay; });
  for (int i : order) {
    if (entries_[i].givesWay == 0 || room <= 0) continue;
    const int more = std::min(room, std::max(0, entries_[i].label->wholeWidth() - w[i]));
    w[i] += more;
    room -= more;
  }
  int left = 0;
  int right = width();
  for (int i = 0; i < n; ++i) {
    if (entries_[i].side != Side::Left) continue;
    entries_[i].label->setGeometry(left, 0, w[i], height());
    left += w[i] + spacing;
  }
  for (int i = n - 1; i >= 0; --i) {
    if (entries_[i].side != Side::Right) continue;
    right -= w[i];
    entries_[i].label->setGeometry(right, 0, w[i], height());
    right -= spacing;
  }
}
