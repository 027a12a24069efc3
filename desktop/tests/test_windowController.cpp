// The window controller with the real widgets and the real worker (no port opened).
#include <QMessageBox>
#include <QTemporaryDir>
#include <QtTest>

#include "display.h"
#include "stdoutCapture.h"
#include "workbook.h"

namespace {

meterData sampleReading() {
  meterData d;
  d.Vrms = 230.0;
  d.Irms = 5.0;
  d.Freq = 50.03;
  d.Pactive = -1150.0;
  d.Preactive = -200.0;
  d.Papparent = 1167.262;
  d.Pfactor = 0.985;
  d.Counter = 57;
  return d;
}

QStringList fieldTexts(const Ui_CusMainWindow& ui) {
  return {ui.lineEdit_Counter->text(),   ui.lineEdit_Vrms->text(),      ui.lineEdit_Irms->text(),
          ui.lineEdit_Freq->text(),      ui.lineEdit_Pactive->text(),   ui.lineEdit_Preactive->text(),
          ui.lineEdit_Papparent->text(), ui.lineEdit_Pfactor->text()};
}

}  // namespace

class ControllerTest : public QObject {
  Q_OBJECT

  QTemporaryDir runtime;  // no simulator publishes its ports here
  QTemporaryDir work;     // any workbook would land here

  std::unique_ptr<MeasurementLog> log() {
    Workbook::Options o;
    o.directory = work.path().toStdString();
    return std::make_unique<Workbook>(o);
  }

 private slots:
  void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path())); }

  // The menu bar: View, Meter and Help; Help > About names acdesk's version and Qt's.
  void help_about_names_the_versions() {
    MainWindow w;
    Ui_CusMainWindow ui(&w, log());
    QStringList menus;
    for (QAction* a : ui.menubar->actions()) menus << a->text();
    QCOMPARE(menus, QStringList({QStringLiteral("&View"), QStringLiteral("&Meter"), QStringLiteral("&Help")}));
    auto* about = w.findChild<QAction*>(QStringLiteral("action_About"));
    QVERIFY(about);
    QTimer::singleShot(0, [&] {
      QTRY_VERIFY(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()));
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      const QString text = box->text();
      QVERIFY2(text.contains(QStringLiteral("acdesk " AC_VERSION)), qPrintable(text));
      QVERIFY2(text.contains(QStringLiteral("Qt ") + QString::fromLatin1(qVersion())), qPrintable(text));
      box->accept();
    });
    about->trigger();
  }

  void starts_empty_and_unticked() {
    MainWindow w;
    Ui_CusMainWindow ui(&w, log());
    QVERIFY(ui.thread_McuComToolHandle->isRunning());
    QVERIFY(ui.lineEdit_McuStatus->text().isEmpty());
    QVERIFY(!ui.checkBox_DataSave->isChecked());
    QCOMPARE(ui.thread_McuComToolHandle->excelSaveFlg.load(), 0);
    for (const QString& t : fieldTexts(ui)) QVERIFY(t.isEmpty());
  }

  void connect_with_an_empty_list() {
    MainWindow w;
    Ui_CusMainWindow ui(&w, log());
    // Whatever ports this machine has, the list is empty at the click (no event runs between).
    ui.comboBox_McuPortSelection->clear();
    ui.pushButton_McuUartOpen->click();
    QCOMPARE(ui.lineEdit_McuStatus->text(), QStringLiteral("Port open failed!"));
  }

  void disconnect_with_an_empty_list() {
    MainWindow w;
    Ui_CusMainWindow ui(&w, log());
    ui.checkBox_DataSave->click();
    ui.comboBox_McuPortSelection->clear();
    ui.pushButton_McuUartClose->click();
    QCOMPARE(ui.lineEdit_McuStatus->text(), QStringLiteral("No port is available!"));
    QVERIFY(ui.checkBox_DataSave->isChecked());  // nothing else happens
  }

  void ticking_switches_logging() {
    MainWindow w;
    Ui_CusMainWindow ui(&w, log());
    ui.checkBox_DataSave->click();
    QCOMPARE(ui.thread_McuComToolHandle->excelSaveFlg.load(), 1);
    ui.checkBox_DataSave->click();
    QCOMPARE(ui.thread_McuComToolHandle->excelSaveFlg.load(), 0);
  }

  void disconnect_unticks() {
    MainWindow w;
    Ui_CusMainWindow ui(&w, log());
    ui.mcu_PortDispaly(QStringLiteral("USB Serial Device (COM12)"));
    ui.checkBox_DataSave->click();
    QVERIFY(ui.checkBox_DataSave->isChecked());
    ui.pushButton_McuUartClose->click();
    QVERIFY(!ui.checkBox_DataSave->isChecked());
    QCOMPARE(ui.thread_McuComToolHandle->excelSaveFlg.load(), 0);
    // No connection was asked for, so the worker reports nothing.
    QVERIFY(ui.lineEdit_McuStatus->text().isEmpty());
  }

  void closing_does_not_untick_and_stops_the_worker() {
    MainWindow w;
    Ui_CusMainWindow ui(&w, log());
    w.function = [&ui] { ui.closeEvent(); };
    w.show();
    ui.checkBox_DataSave->click();
    StdoutCapture out;
    QVERIFY(w.close());
    QCOMPARE(out.finish(), QStringLiteral("Close event\n"));
    QVERIFY(ui.checkBox_DataSave->isChecked());
    QCOMPARE(ui.thread_McuComToolHandle->excelSaveFlg.load(), 1);
    QVERIFY(ui.thread_McuComToolHandle->isFinished());
    QVERIFY(QDir(work.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
  }

  void closing_without_a_hook_still_closes() {
    MainWindow w;
    w.show();
    StdoutCapture out;
    QVERIFY(w.close());
    QCOMPARE(out.finish(), QStringLiteral("Close event\n"));
    QVERIFY(!w.isVisible());
  }

  void a_reading_fills_and_an_empty_one_clears_all_eight() {
    MainWindow w;
    Ui_CusMainWindow ui(&w, log());
    // Through the worker's signal, so that the queued connection is exercised too.
    emit ui.thread_McuComToolHandle->signalComData(sampleReading());
    const QStringList shown = {"57", "230.0", "5.0", "50.03", "-1150.0", "-200.0", "1167.262", "0.985"};
    QTRY_COMPARE(fieldTexts(ui), shown);
    emit ui.thread_McuComToolHandle->signalComData(meterData::empty());
    QTRY_COMPARE(fieldTexts(ui), QStringList({"", "", "", "", "", "", "", ""}));
  }

  void status_texts_come_through() {
    MainWindow w;
    Ui_CusMainWindow ui(&w, log());
    emit ui.thread_McuComToolHandle->signalComLog(QStringLiteral("Port COM5 open success!"));
    QTRY_COMPARE(ui.lineEdit_McuStatus->text(), QStringLiteral("Port COM5 open success!"));
  }

  void a_port_list_change_keeps_the_choice_while_its_entry_exists() {
    MainWindow w;
    Ui_CusMainWindow ui(&w, log());
    QComboBox* list = ui.comboBox_McuPortSelection;
    const auto rebuild = [&](const QStringList& entries) {
      ui.mcu_PortDispaly(QStringLiteral("None"));
      for (const QString& e : entries) ui.mcu_PortDispaly(e);
      QCOMPARE(list->count(), entries.size());
    };
    rebuild({"Port A (COM1)", "Port B (COM2)"});
    QCOMPARE(list->currentText(), QStringLiteral("Port A (COM1)"));
    list->setCurrentIndex(1);
    rebuild({"Port A (COM1)", "Port B (COM2)", "Simulated meter (bench)"});  // a port appeared
    QCOMPARE(list->currentText(), QStringLiteral("Port B (COM2)"));
    rebuild({"Simulated meter (bench)", "Port B (COM2)"});  // moved, still there
    QCOMPARE(list->currentText(), QStringLiteral("Port B (COM2)"));
    rebuild({"Simulated meter (bench)", "Port A (COM1)"});  // gone: the first entry
    QCOMPARE(list->currentIndex(), 0);
    rebuild({"Port B (COM2)", "Port A (COM1)", "Simulated meter (bench)"});  // back, but no longer chosen
    QCOMPARE(list->currentText(), QStringLiteral("Simulated meter (bench)"));
  }
};

QTEST_MAIN(ControllerTest)
#include "test_windowController.moc"
