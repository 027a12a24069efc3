// What the status bar and the status field tell the user, with the real window, worker and
// workbook and a meter on a pseudo-terminal.
#include <QFileInfo>

#include "window_session.h"

namespace {

QString linkText(const Session& s) { return s.ui->statusLink->text(); }
QString savedText(const Session& s) { return s.ui->statusSaved->text(); }
QString rowsText(const Session& s) { return s.ui->statusRows->text(); }

// A meter of another name on a line of its own, connected, with rows that the disk refuses
// (a folder that is missing), so that every entry of the bar has its longest text.
struct NamedSession {
  QTemporaryDir runtime;
  QTemporaryDir root;
  std::unique_ptr<PublishedPty> meter;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Ui_CusMainWindow> ui;
  explicit NamedSession(const QString& name) {
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    meter = std::make_unique<PublishedPty>(name);
    Workbook::Options o;
    o.directory = root.filePath("missing").toStdString();
    window = std::make_unique<MainWindow>();
    ui = std::make_unique<Ui_CusMainWindow>(window.get(), std::make_unique<Workbook>(o));
    window->closing = [this] { return ui->closeWindow(); };
    window->show();
  }
  ~NamedSession() {
    QDir().mkpath(root.filePath("missing"));  // the rows go to disk at the close, without a question
    if (window->isVisible()) window->close();
    ui.reset();
    window.reset();
  }
};

// WCAG 2 contrast ratio of two colours (1 to 21).
double contrast(const QColor& a, const QColor& b) {
  const auto lum = [](const QColor& c) {
    const auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
  };
  const double x = lum(a), y = lum(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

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
  // Where the meter's constants come from, once it has said it.
  void the_link_says_where_the_constants_come_from() {
    LinkStatus st;
    st.connected = true;
    st.port = QStringLiteral("m");
    st.connectedAtMs = 1000;
    st.lastFrameMs = 1500;
    QCOMPARE(Ui_CusMainWindow::linkText(st, 1800), QStringLiteral("m: last frame 0.3 s ago"));
    st.constantsTold = true;
    QCOMPARE(Ui_CusMainWindow::linkText(st, 1800), QStringLiteral("m: last frame 0.3 s ago, built-in constants"));
    st.calibrated = true;
    st.recordCounter = 12;
    st.framesRejected = 2;
    QCOMPARE(Ui_CusMainWindow::linkText(st, 1800),
             QStringLiteral("m: last frame 0.3 s ago, calibrated (record 12), 2 frames rejected"));
  }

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
    // The file's name; its path in the tool tip.
    QTRY_COMPARE(savedText(s), QStringLiteral("Saved 2 rows to ") + QFileInfo(file).fileName());
    QCOMPARE(s.ui->statusSaved->toolTip(), QStringLiteral("Saved 2 rows to ") + file);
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
    QCOMPARE(s.ui->lineEdit_Vrms->styleSheet(), Ui_CusMainWindow::staleStyle(s.window->palette()));
    QCOMPARE(s.ui->lineEdit_Vrms->text(), QStringLiteral("231.0"));  // still shown, marked as old
    QTRY_COMPARE_WITH_TIMEOUT(linkText(s), QStringLiteral("No data from the meter for 4 s"), 3000);

    SEND(s, 2);
    QVERIFY(allMarkedStale(s, false));
    QTRY_VERIFY(linkText(s).startsWith(QStringLiteral("bench: last frame ")));
  }

  // An old value reads on a light and on a dark theme, and looks other than a current one.
  void the_old_values_style_reads_on_light_and_dark() {
    QPalette light(QColor(0xef, 0xef, 0xef));
    light.setColor(QPalette::Base, Qt::white);
    light.setColor(QPalette::Text, Qt::black);
    QPalette dark(QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
    dark.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
    for (const QPalette& p : {light, dark}) {
      const QString style = Ui_CusMainWindow::staleStyle(p);
      const QRegularExpression colours(QStringLiteral("color: (#[0-9a-f]{6}); background: (#[0-9a-f]{6})"));
      const QRegularExpressionMatch m = colours.match(style);
      QVERIFY2(m.hasMatch(), qPrintable(style));
      const QColor fg(m.captured(1)), bg(m.captured(2));
      QVERIFY2(contrast(fg, bg) >= 4.5, qPrintable(style + QStringLiteral(" %1").arg(contrast(fg, bg))));
      QVERIFY(fg != p.color(QPalette::Text) && bg != p.color(QPalette::Base));
      QVERIFY(style.contains(QStringLiteral("italic")));
      qInfo("%s: contrast %.1f", qPrintable(style), contrast(fg, bg));
    }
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
    QTRY_VERIFY(s.ui->statusSaved->toolTip().startsWith(QStringLiteral("Saved 1 row to ") + dir));
  }

  // At the window's first width: the rows, what is not on disk and the energy read whole;
  // the meter's name gives way first, whole in the tool tip, and what is said of its link
  // stays.
  void the_rows_and_the_energy_read_whole_beside_a_long_name_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("60 characters") << QStringLiteral("LongMeterName_") + QString(46, QLatin1Char('x'));
    QTest::newRow("not ASCII") << QStringLiteral("Zähler-Küche-电表-⚡-Ω");
  }
  void the_rows_and_the_energy_read_whole_beside_a_long_name() {
    QFETCH(QString, name);
    NamedSession s(name);
    QVERIFY(s.meter->ok());
    QVERIFY(QTest::qWaitForWindowExposed(s.window.get()));
    const QString listed = QStringLiteral("Simulated meter (") + name + QLatin1Char(')');
    QTRY_VERIFY(s.ui->comboBox_McuPortSelection->findText(listed) >= 0);
    s.ui->comboBox_McuPortSelection->setCurrentText(listed);
    s.ui->pushButton_McuUartOpen->click();
    QTRY_COMPARE(s.ui->lineEdit_McuStatus->text(), QStringLiteral("Port ") + name + QStringLiteral(" open success!"));
    s.ui->checkBox_DataSave->click();
    for (int k = 1; k <= 2; ++k) {
      QVERIFY(s.meter->send(frame(k)));
      QTRY_COMPARE(s.ui->lineEdit_Counter->text(), QString::number(k));
    }
    QTRY_COMPARE(s.ui->statusRows->text(), QStringLiteral("Rows logged: 2 (2 not yet on disk)"));
    QTRY_VERIFY(s.ui->statusLink->text().startsWith(name + QStringLiteral(": last frame ")));
    QApplication::processEvents();
    QCOMPARE(s.ui->statusRows->shownText(), QStringLiteral("Rows logged: 2 (2 not yet on disk)"));
    const QString energy = s.ui->statusEnergy->text();
    QVERIFY2(energy.startsWith(QStringLiteral("Imported: ")) && energy.endsWith(QStringLiteral(" kWh")), qPrintable(energy));
    QCOMPARE(s.ui->statusEnergy->shownText(), energy);
    // What the link entry shows is cut, with the room the whole ones leave; when there is
    // room for what is said of the link, the name is what gives way.
    const QString link = s.ui->statusLink->shownText();
    const QString said = s.ui->statusLink->text().mid(name.size());  // ": last frame 0.1 s ago"
    QVERIFY2(link.contains(QStringLiteral("…")), qPrintable(link));
    if (s.ui->statusLink->width() >= s.ui->statusLink->leastWidth())
      QVERIFY2(link.endsWith(said) && link.startsWith(name.left(1)), qPrintable(link));
    QCOMPARE(s.ui->statusLink->toolTip(), s.ui->statusLink->text());

    // Wider, but not wide enough for the whole name: the name alone is cut.
    s.window->resize(s.ui->statusRows->wholeWidth() + s.ui->statusEnergy->wholeWidth() +
                         s.ui->statusLink->leastWidth() + 80, s.window->height());
    QTRY_VERIFY(s.ui->statusLink->width() >= s.ui->statusLink->leastWidth());
    const QString cut = s.ui->statusLink->shownText();
    QVERIFY2(cut.endsWith(s.ui->statusLink->text().mid(name.size())) && cut.contains(QStringLiteral("…")) &&
                 cut.startsWith(name.left(1)), qPrintable(cut));
    QCOMPARE(s.ui->statusRows->shownText(), s.ui->statusRows->text());
    QCOMPARE(s.ui->statusEnergy->shownText(), s.ui->statusEnergy->text());
    qInfo().noquote() << "width" << s.window->width() << "link:" << cut << "| rows:" << s.ui->statusRows->shownText()
                      << "| energy:" << s.ui->statusEnergy->shownText();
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
