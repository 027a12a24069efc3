// What the status bar and the status field tell the user, with the real window, worker and
// workbook and a meter on a pseudo-terminal.
#include <QFileInfo>

#include "window_session.h"

namespace {

QString linkText(const Session& s) { return s.ui->statusLink->text(); }
QString savedText(const Session& s) { return s.ui->statusSaved->text(); }
QString rowsText(const Session& s) { return s.ui->statusRows->text(); }

QList<QLineEdit*> valueFields(const Session& s) {
  const Ui_CusMainWindow& u = *s.ui;
  return {u.lineEdit_Counter,  u.lineEdit_Vrms,       u.lineEdit_Irms,      u.lineEdit_Freq,
          u.lineEdit_Pactive, u.lineEdit_Preactive, u.lineEdit_Papparent, u.lineEdit_Pfactor};
}

// Every value field marked as old (or none of them).
bool allMarkedStale(const Session& s, bool stale) {
  for (QLineEdit* f : valueFields(s)) {
    if (f->styleSheet().isEmpty() == stale || f->toolTip().isEmpty() == stale) return false;
  }
  return s.ui->valuesStale() == stale;
}

}  // namespace

class StatusTest : public QObject {
  Q_OBJECT

 private slots:
  void the_link_rows_and_saved_file_as_a_connection_goes() {
    Session s;
    QCOMPARE(linkText(s), QStringLiteral("Not connected"));
    QCOMPARE(rowsText(s), QStringLiteral("Rows logged: 0"));
    QCOMPARE(savedText(s), QString());

    CONNECT(s);
    QTRY_COMPARE(linkText(s), QStringLiteral("bench: waiting for the first frame"));
    s.ui->checkBox_DataSave->click();
    SEND(s, 1);
    SEND(s, 2);
    QTRY_VERIFY2(linkText(s).startsWith(QStringLiteral("bench: last frame ")), qPrintable(linkText(s)));
    QVERIFY(linkText(s).endsWith(QStringLiteral(" s ago")));
    QTRY_COMPARE(rowsText(s), QStringLiteral("Rows logged: 2"));

    DISCONNECT(s);
    QTRY_COMPARE(workbooks(s.work.path()).size(), 1);
    const QString file = QFileInfo(s.work.filePath(workbooks(s.work.path())[0])).canonicalFilePath();
    QTRY_COMPARE(savedText(s), QStringLiteral("Saved 2 rows to ") + file);
    QTRY_COMPARE(linkText(s), QStringLiteral("Not connected"));
    QTRY_COMPARE(rowsText(s), QStringLiteral("Rows logged: 0"));  // a new workbook at the next connection
  }

  void silence_marks_the_values_old_until_the_next_frame() {
    Session s;
    CONNECT(s);
    SEND(s, 1);
    QVERIFY(allMarkedStale(s, false));
    // More than three seconds without a frame.
    QTRY_VERIFY_WITH_TIMEOUT(linkText(s).startsWith(QStringLiteral("No data from the meter for ")), 8000);
    QCOMPARE(linkText(s), QStringLiteral("No data from the meter for 3 s"));
    QTRY_VERIFY(allMarkedStale(s, true));
    QCOMPARE(s.ui->lineEdit_Vrms->text(), QStringLiteral("231.0"));  // still shown, marked as old
    QTRY_COMPARE_WITH_TIMEOUT(linkText(s), QStringLiteral("No data from the meter for 4 s"), 3000);

    SEND(s, 2);
    QVERIFY(allMarkedStale(s, false));
    QTRY_VERIFY(linkText(s).startsWith(QStringLiteral("bench: last frame ")));
  }

  void frames_that_fail_the_check_are_counted() {
    Session s;
    CONNECT(s);
    QVERIFY(s.meter->sendBytes(QByteArray(3 * 39, char(0x80))));  // three frames' worth of header bytes
    SEND(s, 1);
    QTRY_VERIFY2(linkText(s).endsWith(QStringLiteral(" s ago, 3 frames rejected")), qPrintable(linkText(s)));
    QCOMPARE(s.counter(), QStringLiteral("1"));  // Data number: accepted frames only
    DISCONNECT_AS(s, "Connection terminated!");
    CONNECT(s);  // a new connection starts from none
    SEND(s, 2);
    QTRY_VERIFY(linkText(s).endsWith(QStringLiteral(" s ago")));
  }

  void a_silent_line_says_so_from_the_start() {
    Session s;
    CONNECT(s);  // no meter answers on this line
    QTRY_VERIFY_WITH_TIMEOUT(linkText(s).startsWith(QStringLiteral("No data from the meter for ")), 8000);
    QCOMPARE(s.status(), QStringLiteral("Port bench open success!"));
  }

  void a_failed_save_shows_why_where_and_keeps_the_rows() {
    QTemporaryDir root;
    const QString dir = root.filePath("logs");  // missing
    Workbook::Options o;
    o.directory = dir.toStdString();
    Session s(std::make_unique<Workbook>(o));
    CONNECT(s);
    s.ui->checkBox_DataSave->click();
    SEND(s, 1);
    const QString failed = QStringLiteral("Data save failed: No such file or directory (in ") + dir + ")";
    // The journal cannot be made: said at once, not only at the end.
    QTRY_COMPARE(s.status(), failed);
    QTRY_COMPARE(rowsText(s), QStringLiteral("Rows logged: 1 (1 not yet on disk)"));
    SEND(s, 2);
    s.ui->pushButton_McuUartClose->click();
    QTRY_VERIFY(s.counter().isEmpty());
    QTRY_COMPARE(savedText(s), QStringLiteral("Not saved: the rows are kept for the next save"));
    QCOMPARE(s.status(), failed);  // no claim of a save
    QVERIFY(workbooks(dir).isEmpty());

    QVERIFY(QDir().mkpath(dir));
    CONNECT(s);
    s.ui->checkBox_DataSave->click();
    SEND(s, 3);
    DISCONNECT(s);
    QCOMPARE(filesHold(dir, {{row(1), row(2)}, {row(3)}}), QString());
    QTRY_VERIFY(savedText(s).startsWith(QStringLiteral("Saved 1 row to ") + dir));
  }

  // Long texts in every entry of the bar: the window keeps its width and its close button
  // its place, each text shows its start, and the tool tip has all of it.
  void the_window_keeps_its_width_whatever_the_status_says() {
    Session s;
    QVERIFY(QTest::qWaitForWindowExposed(s.window.get()));
    QTRY_COMPARE(linkText(s), QStringLiteral("Not connected"));
    const int width = s.window->width();
    const int minimum = s.window->minimumSizeHint().width();
    const QString longer = QStringLiteral("No data from the meter for 86400 s, 123456789 frames rejected, ") +
                           QString(200, QLatin1Char('x'));
    for (ElidedLabel* l : {s.ui->statusLink, s.ui->statusSaved, s.ui->statusRows,
                           static_cast<ElidedLabel*>(s.ui->statusEnergy.data())}) {
      l->setFullText(longer);
      QCOMPARE(l->toolTip(), longer);
    }
    QApplication::processEvents();
    QCOMPARE(s.window->width(), width);
    QCOMPARE(s.window->minimumSizeHint().width(), minimum);
    for (QWidget* l : {static_cast<QWidget*>(s.ui->statusLink), static_cast<QWidget*>(s.ui->statusRows)})
      QVERIFY(l->geometry().right() <= s.ui->statusbar->width());
  }
};

QTEST_MAIN(StatusTest)
#include "test_windowStatus.moc"
