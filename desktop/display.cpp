#include "display.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QMetaType>
#include <QPainter>
#include <iostream>

#include "valueText.h"
#include "workbook.h"

namespace {

// A label that shows a text too long for it with "…" in the middle, so that both the
// start of a path and the file name stay in view.
class MiddleElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QRect r = contentsRect();
    p.drawText(r, static_cast<int>(alignment()), fontMetrics().elidedText(text(), Qt::ElideMiddle, r.width()));
  }
};

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {}

void MainWindow::closeEvent(QCloseEvent* event) {
  std::cout << "Close event" << std::endl;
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

  statusLink = new QLabel(statusbar);
  statusLink->setObjectName(QStringLiteral("statusLink"));
  statusSaved = new MiddleElidedLabel(statusbar);
  statusSaved->setObjectName(QStringLiteral("statusSaved"));
  // A long path is cut off at the window's edge rather than widening the window.
  statusSaved->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  statusRows = new QLabel(statusbar);
  statusRows->setObjectName(QStringLiteral("statusRows"));
  statusbar->addWidget(statusLink);
  statusbar->addWidget(statusSaved, 1);
  statusbar->addPermanentWidget(statusRows);
  connect(&statusTimer, &QTimer::timeout, this, &Ui_CusMainWindow::refreshStatus);
  statusTimer.start(250);
  refreshStatus();

  addTrendAndEnergy(window);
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

  statusEnergy = new EnergyLabel(statusbar);
  statusbar->addPermanentWidget(statusEnergy);
  connect(thread_McuComToolHandle.get(), &Thread_McuComToolHandle::signalComOpened, statusEnergy.data(),
          &EnergyLabel::connectionStarted, Qt::QueuedConnection);
  connect(thread_McuComToolHandle.get(), &Thread_McuComToolHandle::signalComData, statusEnergy.data(),
          &EnergyLabel::addReading, Qt::QueuedConnection);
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
  // Bytes that were no frame: shown while the connection lasts.
  if (s.framesRejected == 1) text += QStringLiteral(", 1 frame rejected");
  if (s.framesRejected > 1) text += QStringLiteral(", %1 frames rejected").arg(static_cast<qulonglong>(s.framesRejected));
  return text;
}

QString Ui_CusMainWindow::savedText(const LinkStatus& s) {
  if (s.saveFailed) return QStringLiteral("Not saved: the rows are kept for the next save");
  if (s.saves == 0) return {};
  const QString rows = s.savedRows == 1 ? QStringLiteral("1 row")
                                         : QStringLiteral("%1 rows").arg(static_cast<qulonglong>(s.savedRows));
  return (s.savedRecovered ? QStringLiteral("Recovered %1 into %2") : QStringLiteral("Saved %1 to %2")).arg(rows, s.savedPath);
}

QString Ui_CusMainWindow::rowsText(const LinkStatus& s) {
  QString text = QStringLiteral("Rows logged: %1").arg(static_cast<qulonglong>(s.rows));
  if (s.diskFailing) text += QStringLiteral(" (%1 not yet on disk)").arg(static_cast<qulonglong>(s.notOnDisk));
  return text;
}

void Ui_CusMainWindow::refreshStatus() {
  statusShown_.start();
  const LinkStatus s = thread_McuComToolHandle->linkStatus();
  const int64_t now = Thread_McuComToolHandle::monotonicMs();
  statusLink->setText(linkText(s, now));
  const QString saved = savedText(s);
  statusSaved->setText(saved);
  statusSaved->setToolTip(saved);
  statusRows->setText(rowsText(s));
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
    f->setStyleSheet(stale ? QStringLiteral("QLineEdit { color: #8a8a8a; background: #f3f0e0; font-style: italic; }")
                           : QString());
    f->setToolTip(stale ? QStringLiteral("Old value: no data from the meter") : QString());
  }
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
