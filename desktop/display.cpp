#include "display.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QMetaType>
#include <iostream>

#include "valueText.h"
#include "workbook.h"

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
  thread_McuComToolHandle->gui_CoseCom();
  thread_McuComToolHandle->requestInterruption();
  thread_McuComToolHandle->wait();
}

void Ui_CusMainWindow::mcu_LogDispaly(const QString& text) { lineEdit_McuStatus->setText(text); }

void Ui_CusMainWindow::mcu_PortDispaly(const QString& text) {
  if (text == QLatin1String("None")) {
    comboBox_McuPortSelection->clear();
  } else {
    comboBox_McuPortSelection->addItem(text);
  }
}

void Ui_CusMainWindow::mcu_DataDisplay(const meterData& reading) {
  QLineEdit* const fields[8] = {lineEdit_Counter, lineEdit_Vrms,      lineEdit_Irms,
                                lineEdit_Freq,    lineEdit_Pactive,   lineEdit_Preactive,
                                lineEdit_Papparent, lineEdit_Pfactor};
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
