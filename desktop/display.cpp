#include "display.h"

#include <QAction>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <iostream>
#include <thread>
#include <QMetaType>

#include "clocks.h"
#include "stdoutLines.h"
#include "valueText.h"
#include "workbook.h"


MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (closing && !closing()) {
    event->ignore();
    return;
  }
  stdoutLines::write("Close event");
  if (function) function();
  event->accept();
}

Ui_CusMainWindow::Ui_CusMainWindow(QMainWindow* window, std::unique_ptr<MeasurementLog> log)
    : QObject(nullptr) {
  // Readings cross from the worker thread as queued copies.
  qRegisterMetaType<meterData>("meterData");
  setupUi(window);
  displayInit();
  if (!log) log = std::make_unique<Workbook>();
  thread_McuComToolHandle = std::make_unique<Thread_McuComToolHandle>(std::move(log));
  // Queued even for emissions from this thread, so that everything the worker reports
  // arrives in the order emitted (the clearing after the last reading of a connection).
  connect(thread_McuComToolHandle.get(), &Thread_McuComToolHandle::signalComData, this,
          &Ui_CusMainWindow::mcu_DataDisplay, Qt::QueuedConnection);
  connect(thread_McuComToolHandle.get(), &Thread_McuComToolHandle::signalComPort, this,
          &Ui_CusMainWindow::mcu_PortDispaly, Qt::QueuedConnection);
  connect(thread_McuComToolHandle.get(), &Thread_McuComToolHandle::signalComLog, this,
          &Ui_CusMainWindow::mcu_LogDispaly, Qt::QueuedConnection);

  // The rows and the energy always whole; the saved file's name gives way before the link
  // says less, the meter's name first of all. No text widens the window.
  statusLine = new StatusLine(statusbar);
  statusLine->setObjectName(QStringLiteral("statusLine"));
  statusLink = new ElidedLabel(Qt::ElideRight);
  statusLink->setObjectName(QStringLiteral("statusLink"));
  statusSaved = new ElidedLabel(Qt::ElideMiddle);
  statusSaved->setObjectName(QStringLiteral("statusSaved"));
  statusRows = new ElidedLabel(Qt::ElideRight);
  statusRows->setObjectName(QStringLiteral("statusRows"));
  statusLine->add(statusLink, StatusLine::Side::Left, 2);
  statusLine->add(statusSaved, StatusLine::Side::Left, 1);
  statusLine->add(statusRows, StatusLine::Side::Right, 0);
  statusbar->addWidget(statusLine, 1);
  connect(&statusTimer, &QTimer::timeout, this, &Ui_CusMainWindow::refreshStatus);
  statusTimer.start(250);
  refreshStatus();

  addTrendAndEnergy(window);
  addMeterMenu(window);
  addHelpMenu(window);
  window->installEventFilter(this);
  thread_McuComToolHandle->start();
}

void Ui_CusMainWindow::addTrendAndEnergy(QMainWindow* window) {
  trendWindow = new TrendWindow(window);
  QMenu* view = menubar->addMenu(QCoreApplication::translate("mainWindow", "&View"));
  QAction* trend = view->addAction(QCoreApplication::translate("mainWindow", "&Trend"), trendWindow.data(),
                                   &TrendWindow::showAndRaise);
  trend->setObjectName(QStringLiteral("action_Trend"));
  trend->setShortcut(QKeySequence(QStringLiteral("Ctrl+T")));
  connect(thread_McuComToolHandle.get(), &Thread_McuComToolHandle::signalComOpened, trendWindow.data(),
          &TrendWindow::connectionStarted, Qt::QueuedConnection);
  connect(thread_McuComToolHandle.get(), &Thread_McuComToolHandle::signalComData, trendWindow.data(),
          &TrendWindow::addReading, Qt::QueuedConnection);

  statusEnergy = new EnergyLabel;
  statusLine->add(statusEnergy, StatusLine::Side::Right, 0);
  connect(thread_McuComToolHandle.get(), &Thread_McuComToolHandle::signalComOpened, statusEnergy.data(),
          &EnergyLabel::connectionStarted, Qt::QueuedConnection);
  connect(thread_McuComToolHandle.get(), &Thread_McuComToolHandle::signalComData, statusEnergy.data(),
          &EnergyLabel::addReading, Qt::QueuedConnection);

  // The meter's own register beside it: read 2 s after Connect and once a minute.
  connect(thread_McuComToolHandle.get(), &Thread_McuComToolHandle::signalCalibrationReply, statusEnergy.data(),
          &EnergyLabel::takeReply, Qt::QueuedConnection);
  auto* registersTimer = new QTimer(statusEnergy);
  registersTimer->setInterval(60000);
  // Not while a dialog talks to the meter: a command of ours inside one of its would spoil both.
  const auto readRegisters = [this] {
    if ((calibrateDialog && calibrateDialog->isVisible()) || (meterStatusDialog && meterStatusDialog->isVisible())) return;
    if (thread_McuComToolHandle->linkStatus().connected) thread_McuComToolHandle->sendToMeter(EnergyLabel::readCommand());
  };
  connect(registersTimer, &QTimer::timeout, statusEnergy.data(), readRegisters);
  connect(thread_McuComToolHandle.get(), &Thread_McuComToolHandle::signalComOpened, statusEnergy.data(),
          [registersTimer, readRegisters] {
            registersTimer->start();
            QTimer::singleShot(2000, registersTimer, readRegisters);
          },
          Qt::QueuedConnection);
}

void Ui_CusMainWindow::addMeterMenu(QMainWindow* window) {
  QMenu* meter = menubar->addMenu(QCoreApplication::translate("mainWindow", "&Meter"));
  QAction* calibrate = meter->addAction(QCoreApplication::translate("mainWindow", "&Calibrate…"));
  calibrate->setObjectName(QStringLiteral("action_Calibrate"));
  connect(calibrate, &QAction::triggered, this, [this, window] {
    if (!calibrateDialog) calibrateDialog = new CalibrateDialog(thread_McuComToolHandle.get(), window);
    calibrateDialog->show();
    calibrateDialog->raise();
    calibrateDialog->activateWindow();
  });
  QAction* about = meter->addAction(QCoreApplication::translate("mainWindow", "&About this meter…"));
  about->setObjectName(QStringLiteral("action_AboutMeter"));
  connect(about, &QAction::triggered, this, [this, window] {
    if (!meterStatusDialog) meterStatusDialog = new MeterStatusDialog(thread_McuComToolHandle.get(), window);
    meterStatusDialog->show();
    meterStatusDialog->raise();
    meterStatusDialog->activateWindow();
  });
}

QString Ui_CusMainWindow::aboutText() {
  return QStringLiteral("<b>acdesk %1</b><p>Shows, plots and logs the readings of a single-phase AC mains meter.</p>"
                        "<p>Qt %2 (built with Qt %3)</p>")
      .arg(QStringLiteral(AC_VERSION), QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR));
}

void Ui_CusMainWindow::addHelpMenu(QMainWindow* window) {
  QMenu* help = menubar->addMenu(QCoreApplication::translate("mainWindow", "&Help"));
  QAction* about = help->addAction(QCoreApplication::translate("mainWindow", "&About acdesk"));
  about->setObjectName(QStringLiteral("action_About"));
  about->setMenuRole(QAction::AboutRole);
  connect(about, &QAction::triggered, window, [window] {
    QMessageBox::about(window, QCoreApplication::translate("mainWindow", "About acdesk"), aboutText());
  });
}

QString Ui_CusMainWindow::linkText(const LinkStatus& s, int64_t nowMs) {
  if (!s.connected) return QStringLiteral("Not connected");
  const int64_t since = nowMs - (s.lastFrameMs != 0 ? s.lastFrameMs : s.connectedAtMs);
  QString text;
  if (since > Thread_McuComToolHandle::silenceMs)
    text = QStringLiteral("No data from the meter for %1 s").arg(since / 1000);
  else if (s.lastFrameMs == 0)
    text = QStringLiteral("%1: waiting for the first frame").arg(s.port);
  else
    text = QStringLiteral("%1: last frame %2 s ago").arg(s.port).arg(static_cast<double>(since) / 1000.0, 0, 'f', 1);
  // Where the constants of the readings come from, once the meter has said it.
  if (s.constantsTold)
    text += s.calibrated ? QStringLiteral(", calibrated (record %1)").arg(s.recordCounter)
                         : QStringLiteral(", built-in constants");
  // Bytes that were no frame: shown while the connection lasts.
  if (s.framesRejected == 1) text += QStringLiteral(", 1 frame rejected");
  if (s.framesRejected > 1) text += QStringLiteral(", %1 frames rejected").arg(static_cast<qulonglong>(s.framesRejected));
  return text;
}

QString Ui_CusMainWindow::savedText(const LinkStatus& s, bool whole) {
  if (s.saveFailed) return QStringLiteral("Not saved: the rows are kept for the next save");
  if (s.saves == 0) return {};
  return (s.savedRecovered ? QStringLiteral("Recovered %1 into %2") : QStringLiteral("Saved %1 to %2"))
      .arg(rowCountText(s.savedRows), whole ? s.savedPath : QFileInfo(s.savedPath).fileName());
}

QString Ui_CusMainWindow::rowsText(const LinkStatus& s) {
  QString text = QStringLiteral("Rows logged: %1").arg(static_cast<qulonglong>(s.rows));
  if (s.diskFailing) text += QStringLiteral(" (%1 not yet on disk)").arg(static_cast<qulonglong>(s.notOnDisk));
  return text;
}

void Ui_CusMainWindow::refreshStatus() {
  statusShown_.start();
  const LinkStatus s = thread_McuComToolHandle->linkStatus();
  const int64_t now = monotonicMs();
  // The meter's name gives way, not what is said of its link; of a saved file, its name.
  const QString link = linkText(s, now);
  const bool named = s.connected && link.startsWith(s.port + QLatin1Char(':'));
  statusLink->setFullText(link, {}, 0, named ? static_cast<int>(s.port.size()) : 0);
  const QString saved = savedText(s);
  const int fileName = s.saveFailed || s.saves == 0 ? 0 : static_cast<int>(QFileInfo(s.savedPath).fileName().size());
  statusSaved->setFullText(saved, savedText(s, true), static_cast<int>(saved.size()) - fileName, fileName);
  statusRows->setFullText(rowsText(s), {}, 0, 0);
  // Values shown from a connection whose line has gone quiet are old.
  const bool silent = s.connected && s.lastFrameMs != 0 && now - s.lastFrameMs > Thread_McuComToolHandle::silenceMs;
  // A new frame or the end of the connection clears the mark (mcu_DataDisplay).
  if (silent && !stale_) markStale(true);
}

void Ui_CusMainWindow::markStale(bool stale) {
  stale_ = stale;
  QLineEdit* const fields[8] = {lineEdit_Counter, lineEdit_Vrms,      lineEdit_Irms,      lineEdit_Freq,
                                lineEdit_Pactive, lineEdit_Preactive, lineEdit_Papparent, lineEdit_Pfactor};
  for (QLineEdit* f : fields) {
    f->setStyleSheet(stale ? staleStyle(statusbar->window()->palette()) : QString());
    f->setToolTip(stale ? QStringLiteral("Old value: no data from the meter") : QString());
  }
}

namespace {

QColor mixed(const QColor& a, const QColor& b, double share_b) {
  const auto mix = [share_b](double x, double y) { return x + (y - x) * share_b; };
  return QColor::fromRgbF(mix(a.redF(), b.redF()), mix(a.greenF(), b.greenF()), mix(a.blueF(), b.blueF()));
}

}  // namespace

QString Ui_CusMainWindow::staleStyle(const QPalette& palette) {
  // From the window's colours, so that light and dark themes both read: the text a quarter
  // of the way to the background, the background tinted a little towards amber.
  const QColor base = palette.color(QPalette::Active, QPalette::Base);
  const QColor text = palette.color(QPalette::Active, QPalette::Text);
  const QColor fg = mixed(text, base, 0.25);
  const QColor bg = mixed(base, QColor(0xd0, 0xa0, 0x30), 0.14);
  return QStringLiteral("QLineEdit { color: %1; background: %2; font-style: italic; }").arg(fg.name(), bg.name());
}

bool Ui_CusMainWindow::eventFilter(QObject* watched, QEvent* event) {
  // A new theme while the values are old: their marking in its colours.
  if (event->type() == QEvent::PaletteChange && stale_) markStale(true);
  return QObject::eventFilter(watched, event);
}

Ui_CusMainWindow::~Ui_CusMainWindow() {
  // A controller dropped without its window having closed still ends the worker first;
  // a running QThread must not be destroyed.
  if (thread_McuComToolHandle && thread_McuComToolHandle->isRunning()) closeEvent();
}

void Ui_CusMainWindow::displayInit() {
  comboBox_McuPortSelection->clear();
  connect(pushButton_McuUartOpen, &QPushButton::clicked, this, &Ui_CusMainWindow::mcu_ComPortOpen);
  connect(pushButton_McuUartClose, &QPushButton::clicked, this, &Ui_CusMainWindow::mcu_ComPortClose);
  connect(checkBox_DataSave, &QCheckBox::toggled, this, &Ui_CusMainWindow::mcu_ExcelSave);
}

void Ui_CusMainWindow::closeEvent() {
  statusTimer.stop();
  thread_McuComToolHandle->gui_CoseCom();
  thread_McuComToolHandle->requestStop();
  thread_McuComToolHandle->wait();
}

void Ui_CusMainWindow::quitBySignal() {
  bySignal_ = true;
  // The close under way goes on without its answer.
  if (asking_) {
    asking_->reject();
    return;
  }
  statusbar->window()->close();
}

bool Ui_CusMainWindow::closeWindow() {
  closeEvent();
  MeasurementLog* log = thread_McuComToolHandle->stoppedLog();
  if (!log) return true;
  const QString where = QString::fromStdString(log->directory());
  QString failure;
  for (;;) {
    const std::size_t rows = log->counts().notOnDisk;
    if (rows == 0) return true;
    if (bySignal_) {
      saveBeforeQuit(*log, where);
      return true;
    }
    const RowsChoice choice = askAboutRows(rows, where, failure);
    if (bySignal_) continue;
    switch (choice) {
      case RowsChoice::KeepOpen:
        statusTimer.start(250);
        thread_McuComToolHandle->start();
        return false;
      case RowsChoice::Lose:
        std::cerr << "acdesk: " << rowCountText(rows).toStdString() << " logged lost at close (not on disk in "
                  << where.toStdString() << ")" << std::endl;
        return true;
      case RowsChoice::SaveElsewhere: {
        const QString folder = chooseFolder(where);
        if (folder.isEmpty()) break;
        const SaveOutcome o = log->saveInto(folder.toStdString());
        for (const SavedFile& f : o.files) saySaved(f);
        if (o.ok) return true;
        failure = QStringLiteral("Saving in %1 failed: %2").arg(folder, QString::fromStdString(o.error));
        break;
      }
    }
  }
}

void Ui_CusMainWindow::saveBeforeQuit(MeasurementLog& log, const QString& where) {
  // No one to ask: the disk gets a few more chances, then the loss is counted.
  using namespace std::chrono;
  const auto until = steady_clock::now() + milliseconds(quitRetryMs);
  SaveOutcome o;
  while (log.counts().notOnDisk > 0 && steady_clock::now() < until) {
    // The pace of the retries; there is nothing to wait on for a disk to get room.
    std::this_thread::sleep_for(milliseconds(250));
    o = log.save();
  }
  const std::size_t lost = log.counts().notOnDisk;
  if (lost > 0)
    std::cerr << "acdesk: " << rowCountText(lost).toStdString() << " logged could not be kept: "
              << (o.error.empty() ? std::string("the disk took none of them") : o.error) << " (in "
              << where.toStdString() << ")" << std::endl;
  for (const SavedFile& f : o.files) saySaved(f);
}

Ui_CusMainWindow::RowsChoice Ui_CusMainWindow::askAboutRows(std::size_t rows, const QString& where,
                                                            const QString& failure) {
  QWidget* window = statusbar->window();
  QMessageBox box(QMessageBox::Warning, window->windowTitle(),
                  QStringLiteral("%1 logged %2 not on disk: they could not be written in %3.")
                      .arg(rowCountText(rows), rows == 1 ? QStringLiteral("is") : QStringLiteral("are"), where),
                  QMessageBox::NoButton, window);
  box.setObjectName(QStringLiteral("rowsNotOnDisk"));
  box.setInformativeText(
      (failure.isEmpty() ? QString() : failure + QStringLiteral("\n\n")) +
      QStringLiteral("Keep acdesk open to make room and close it again, save them in another folder, or close "
                     "and lose them."));
  QPushButton* keep = box.addButton(QStringLiteral("Keep acdesk open"), QMessageBox::RejectRole);
  QPushButton* elsewhere = box.addButton(QStringLiteral("Save in another folder…"), QMessageBox::AcceptRole);
  QPushButton* lose = box.addButton(QStringLiteral("Close and lose them"), QMessageBox::DestructiveRole);
  keep->setObjectName(QStringLiteral("keepOpen"));
  elsewhere->setObjectName(QStringLiteral("saveElsewhere"));
  lose->setObjectName(QStringLiteral("closeAndLose"));
  box.setDefaultButton(keep);
  box.setEscapeButton(keep);
  asking_ = &box;
  box.exec();
  if (box.clickedButton() == elsewhere) return RowsChoice::SaveElsewhere;
  if (box.clickedButton() == lose) return RowsChoice::Lose;
  return RowsChoice::KeepOpen;
}

QString Ui_CusMainWindow::chooseFolder(const QString& from) {
  QFileDialog dialog(statusbar->window(), QStringLiteral("Save the rows in"), from);
  dialog.setObjectName(QStringLiteral("chooseFolder"));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  // The same dialog on every desktop, and one that a test can drive.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  asking_ = &dialog;
  if (dialog.exec() != QDialog::Accepted || bySignal_) return {};
  return dialog.selectedFiles().value(0);
}

void Ui_CusMainWindow::mcu_LogDispaly(const QString& text) {
  lineEdit_McuStatus->setText(text);
  // A long text shows its start; the whole of it is in the tool tip.
  lineEdit_McuStatus->setCursorPosition(0);
  lineEdit_McuStatus->setToolTip(text);
}

void Ui_CusMainWindow::mcu_PortDispaly(const QString& text) {
  QComboBox* list = comboBox_McuPortSelection;
  if (text == QLatin1String("None")) {
    // The list is rebuilt entry by entry; the user's choice comes back when its entry does.
    if (list->count() > 0) keptPort_ = list->currentText();
    list->clear();
  } else {
    list->addItem(text);
    if (text == keptPort_) list->setCurrentIndex(list->count() - 1);
  }
}

void Ui_CusMainWindow::mcu_DataDisplay(const meterData& reading) {
  QLineEdit* const fields[8] = {lineEdit_Counter, lineEdit_Vrms,      lineEdit_Irms,
                                lineEdit_Freq,    lineEdit_Pactive,   lineEdit_Preactive,
                                lineEdit_Papparent, lineEdit_Pfactor};
  if (stale_) markStale(false);
  // At most ten times a second, however fast the readings come.
  if (!statusShown_.isValid() || statusShown_.elapsed() >= 100) refreshStatus();
  if (!reading.hasEntries) {
    for (QLineEdit* f : fields) f->clear();
    return;
  }
  const double values[7] = {reading.Vrms,      reading.Irms,      reading.Freq,   reading.Pactive,
                            reading.Preactive, reading.Papparent, reading.Pfactor};
  fields[0]->setText(QString::number(static_cast<qulonglong>(reading.Counter)));
  for (int i = 0; i < 7; ++i) fields[i + 1]->setText(QString::fromStdString(valueText(values[i])));
}

void Ui_CusMainWindow::mcu_ComPortOpen() {
  const QString port = comboBox_McuPortSelection->currentText();
  if (port.isEmpty()) {
    lineEdit_McuStatus->setText(QStringLiteral("Port open failed!"));
    return;
  }
  thread_McuComToolHandle->gui_OpenCom(port);
}

void Ui_CusMainWindow::mcu_ComPortClose() {
  const QString port = comboBox_McuPortSelection->currentText();
  if (port.isEmpty()) {
    lineEdit_McuStatus->setText(QStringLiteral("No port is available!"));
    return;
  }
  thread_McuComToolHandle->gui_CoseCom();
  // Logging is off at the start of the next connection until the user ticks it again.
  if (checkBox_DataSave->isChecked()) checkBox_DataSave->click();
}

void Ui_CusMainWindow::mcu_ExcelSave() {
  thread_McuComToolHandle->excelSaveFlg = checkBox_DataSave->isChecked() ? 1 : 0;
}
