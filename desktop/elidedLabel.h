// A label that never insists on the width of its text, so that a status bar of them keeps
// the window's width whatever they say: a text too long for the label is shown cut with "…",
// and the tool tip holds the whole of it. Only one part of the text gives way (a meter's
// name, a file's name); the rest of it stays whole while the label has room for it.
#pragma once

#include <QLabel>

class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  // `mode`: where the part that gives way is cut (at its end, or in its middle so that both
  // ends of a name stay in view).
  explicit ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);

  // The text, and the same in the tool tip (or `toolTip`, when given). The `length`
  // characters from `from` give way first (-1: to the end of the text).
  void setFullText(const QString& text, const QString& toolTip = {}, int from = 0, int length = -1);
  // What the label shows at its present width.
  QString shownText() const;
  // Pixels for the whole text, and for the text with the part that gives way cut to one
  // character and "…" (margins included).
  int wholeWidth() const;
  int leastWidth() const;
  // A few characters' width: a long text never makes the window wider. The size hint
  // stays the text's, so that the label shows all of it while there is room.
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString shownAt(int width) const;
  int extra() const;  // margins and frame, pixels

  Qt::TextElideMode mode_;
  int from_ = 0;
  int length_ = -1;
};
