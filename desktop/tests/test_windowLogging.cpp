// The whole of acdesk on a pseudo-terminal meter: window, worker and workbook, with the
// workbooks read back through openpyxl.
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "window_session.h"

class LoggingTest : public QObject {
  Q_OBJECT

 private slots:
  void three_logged_frames_give_rows_one_to_four() {
    Session s;
    CONNECT(s);
    QCOMPARE(s.meter->received(), QByteArray(1, '\x22'));
    s.ui->checkBox_DataSave->click();
    for (int k = 1; k <= 3; ++k) SEND(s, k);
    QCOMPARE(s.ui->lineEdit_Pfactor->text(), QStringLiteral("0.985"));
    QCOMPARE(s.ui->lineEdit_Papparent->text(), QStringLiteral("1167.262"));
    DISCONNECT(s);
    // The save runs in the worker after the status text; the file appears whole, by rename.
    QTRY_COMPARE(workbooks(s.work.path()).size(), 1);
    QCOMPARE(xlsxMismatch(readXlsx(s.work.filePath(workbooks(s.work.path())[0])), {row(1), row(2), row(3)}),
             QString());
  }

  void logging_switched_on_mid_connection_starts_at_row_two() {
    Session s;
    CONNECT(s);
    SEND(s, 1);
    SEND(s, 2);
    s.ui->checkBox_DataSave->click();
    SEND(s, 3);
    SEND(s, 4);
    DISCONNECT(s);
    QTRY_COMPARE(workbooks(s.work.path()).size(), 1);
    QCOMPARE(xlsxMismatch(readXlsx(s.work.filePath(workbooks(s.work.path())[0])), {row(3), row(4)}), QString());
  }

  void a_failed_open_starts_an_empty_workbook() {
    Session s;
    CONNECT(s);
    s.ui->checkBox_DataSave->click();
    SEND(s, 1);
    DISCONNECT(s);
    QTRY_COMPARE(workbooks(s.work.path()).size(), 1);

    // A port that is listed but cannot be opened.
    s.ui->mcu_PortDispaly(QStringLiteral("Unplugged adapter (COM99)"));
    s.ui->comboBox_McuPortSelection->setCurrentText(QStringLiteral("Unplugged adapter (COM99)"));
    s.ui->checkBox_DataSave->click();
    s.ui->pushButton_McuUartOpen->click();
    QTRY_COMPARE(s.status(), QStringLiteral("Port is occuped!"));
    DISCONNECT_AS(s, "Connection terminated!");  // no file: nothing was logged
    // Closing joins the worker, so every save it would make has been made.
    QVERIFY(s.window->close());
    QCOMPARE(workbooks(s.work.path()).size(), 1);
  }

  void two_logged_connections_within_a_minute_give_two_files() {
    Session s;
    for (int k : {1, 2}) {
      CONNECT(s);
      s.ui->checkBox_DataSave->click();
      SEND(s, k);
      DISCONNECT(s);
      QTRY_COMPARE(workbooks(s.work.path()).size(), k);
    }
    QCOMPARE(filesHold(s.work.path(), {{row(1)}, {row(2)}}), QString());
  }

  void closing_during_a_logged_connection_saves() {
    Session s;
    CONNECT(s);
    s.ui->checkBox_DataSave->click();
    SEND(s, 1);
    SEND(s, 2);
    QVERIFY(s.window->close());
    QVERIFY(s.ui->checkBox_DataSave->isChecked());
    QCOMPARE(workbooks(s.work.path()).size(), 1);
    QCOMPARE(xlsxMismatch(readXlsx(s.work.filePath(workbooks(s.work.path())[0])), {row(1), row(2)}), QString());
  }

  void a_failed_save_is_reported_and_retried() {
    QTemporaryDir root;
    const QString dir = root.filePath("logs");  // missing: not even root can write there
    Workbook::Options o;
    o.directory = dir.toStdString();
    Session s(std::make_unique<Workbook>(o));
    CONNECT(s);
    s.ui->checkBox_DataSave->click();
    SEND(s, 1);
    s.ui->pushButton_McuUartClose->click();
    QTRY_VERIFY2(s.status().startsWith(QStringLiteral("Data save failed: ")), qPrintable(s.status()));
    QVERIFY(s.status().contains(QStringLiteral("No such file or directory")));

    QVERIFY(QDir().mkpath(dir));
    CONNECT(s);
    s.ui->checkBox_DataSave->click();
    SEND(s, 2);
    DISCONNECT(s);
    QTRY_COMPARE(workbooks(dir).size(), 2);
    QCOMPARE(filesHold(dir, {{row(1)}, {row(2)}}), QString());
  }

  void a_full_sheet_is_saved_while_logging_goes_on() {
    Workbook::Options o;
    o.directory = ".";
    o.rowsPerSheet = 3;  // header and two readings
    Session s(std::make_unique<Workbook>(o));
    CONNECT(s);
    s.ui->checkBox_DataSave->click();
    SEND(s, 1);
    SEND(s, 2);
    QTRY_COMPARE(workbooks(s.work.path()).size(), 1);  // written during the connection
    SEND(s, 3);
    DISCONNECT(s);
    QTRY_COMPARE(workbooks(s.work.path()).size(), 2);
    QCOMPARE(filesHold(s.work.path(), {{row(1), row(2)}, {row(3)}}), QString());
  }
};

QTEST_MAIN(LoggingTest)
#include "test_windowLogging.moc"
