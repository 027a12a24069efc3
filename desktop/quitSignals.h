// SIGINT, SIGTERM and SIGHUP end acdesk in order, through Qt's event loop: the handler only
// writes the signal's number to a pipe, and the notifier on its other end emits `received`
// in the main thread, where the window can be closed (saving what was logged). SIGPIPE is
// ignored, so that a closed standard output ends nothing but the writes to it.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

class QuitSignals : public QObject {
  Q_OBJECT

 public:
  // One per process; installs the handlers. Throws std::system_error when it cannot.
  explicit QuitSignals(QObject* parent = nullptr);
  ~QuitSignals() override;

 signals:
  void received(int signalNumber);

 private:
  void drain();
  std::unique_ptr<QSocketNotifier> notifier_;
};
