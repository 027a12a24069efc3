// A label that never insists on the width of its text, so that a status bar of them keeps
// the window's width whatever they say: a text too long for the label is shown cut with "…"
// (at the end, or in the middle so that both ends of a path stay in view), and the tool tip
// holds the whole of it.
#pragma once

#include <QLabel>

class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);

  // The text, and the same in the tool tip.
  void setFullText(const QString& text);
  // A few characters' width: a long text never makes the window wider. The size hint
  // stays the text's, so that the label shows all of it while there is room.
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Qt::TextElideMode mode_;
};
