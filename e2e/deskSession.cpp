#include "deskSession.h"

#include <QFile>
#include <QtTest>

DeskSession::DeskSession(std::unique_ptr<MeasurementLog> log) {
  hadRuntime_ = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
  savedRuntime_ = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
  QDir::setCurrent(work_.path());
  window = std::make_unique<MainWindow>();
  ui = std::make_unique<Ui_CusMainWindow>(window.get(), std::move(log));
  window->function = [this] { ui->closeEvent(); };
  // Connected after the controller's own slot, so it runs once the fields show the reading.
  QObject::connect(
      ui->thread_McuComToolHandle.get(), &Thread_McuComToolHandle::signalComData, ui.get(),
      [this](const meterData& r) {
        if (!r.hasEntries) return;
        const Shown s = shownNow();
        if (shownCount > 0 && s.counter != lastCounter + 1) countersInStep = false;
        lastCounter = s.counter;
        ++shownCount;
        if (keepShown) shown.push_back(s);
      },
      Qt::QueuedConnection);
  window->show();
}

DeskSession::~DeskSession() {
  if (window->isVisible()) window->close();
  ui.reset();
  window.reset();
  QDir::setCurrent(savedCwd_);
  if (hadRuntime_) {
    qputenv("XDG_RUNTIME_DIR", savedRuntime_);
  } else {
    qunsetenv("XDG_RUNTIME_DIR");
  }
}

QStringList DeskSession::workbooks() const {
  return QDir(work_.path()).entryList({QStringLiteral("*.xlsx")}, QDir::Files, QDir::Name);
}

bool DeskSession::choose(const QString& entry, int timeoutMs) {
  QComboBox* list = ui->comboBox_McuPortSelection;
  if (!QTest::qWaitFor([&] { return list->findText(entry) >= 0; }, timeoutMs)) return false;
  list->setCurrentIndex(list->findText(entry));
  return list->currentText() == entry;
}

bool DeskSession::close() { return window->close(); }

Shown DeskSession::shownNow() const {
  Shown s;
  s.counter = counterText().toULongLong();
  const QLineEdit* const fields[7] = {ui->lineEdit_Vrms,      ui->lineEdit_Irms,      ui->lineEdit_Freq,
                                      ui->lineEdit_Pactive,   ui->lineEdit_Preactive, ui->lineEdit_Papparent,
                                      ui->lineEdit_Pfactor};
  // The fields hold the shortest text that reads back as the decoded double.
  for (int i = 0; i < 7; ++i) s.values[i] = fields[i]->text().toDouble();
  return s;
}

Memory memoryNow() {
  Memory m;
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return m;
  for (const QByteArray& line : f.readAll().split('\n')) {
    const QList<QByteArray> parts = line.simplified().split(' ');
    if (parts.size() < 2) continue;
    if (parts[0] == "VmHWM:") m.hwmKiB = parts[1].toLong();
    if (parts[0] == "VmRSS:") m.rssKiB = parts[1].toLong();
  }
  return m;
}
