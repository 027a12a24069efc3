// The labels of the main window's status bar side by side, their width given by what must
// stay readable: the entries kept whole (rows logged, energy) get their whole text, then every
// other entry room for what it keeps (a link's ": last frame 0.3 s ago", "Saved 3 rows to "),
// then the rest goes to the entries that give way, in their order (a file's name before a
// meter's name). Only when the window is too narrow even for that do the whole ones shrink.
#pragma once

#include <QEvent>
#include <QList>
#include <QWidget>

#include "elidedLabel.h"

class StatusLine : public QWidget {
  Q_OBJECT

 public:
  explicit StatusLine(QWidget* parent = nullptr);

  enum class Side { Left, Right };
  // `givesWay`: 0 for an entry kept whole; entries with higher numbers give up their room
  // first. Left entries are laid out from the left edge, right ones from the right edge.
  void add(ElidedLabel* label, Side side, int givesWay);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Places the labels for their present texts.
  void place();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct Entry {
    ElidedLabel* label;
    Side side;
    int givesWay;
  };
  QList<Entry> entries_;
  static constexpr int spacing = 12;  // pixels between two entries
};
