// The whole of acdesk on a pseudo-terminal meter: window, worker and workbook, with the
// workbooks read back through openpyxl.
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "display.h"
#include "window_pty.h"
#include "window_xlsx.h"
#include "workbook.h"

namespace {

using Row = std::array<double, 7>;

const QString kPort = QStringLiteral("Simulated meter (bench)");

// Frame k carries 230 + k volts, so that every row tells which frame it came from.
RawFrame frame(int k) {
  RawFrame f = exampleFrame();
  f.VRMS = 3768320u + 16384u * static_cast<uint32_t>(k);
  return f;
}

Row row(int k) { return {230.0 + k, 5.0, 50.0, -1150.0, -200.0, 1167.262, 0.985}; }

QStringList workbooks(const QString& dir) {
  return QDir(dir).entryList({QStringLiteral("*.xlsx")}, QDir::Files, QDir::Name);
}

// Empty when the workbooks in dir hold exactly the expected row sets, one file each, in
// any order (names depend on whether the minute changed between the saves).
QString filesHold(const QString& dir, std::vector<std::vector<Row>> expected) {
  const QStringList files = workbooks(dir);
  if (files.size() != int(expected.size())) return QStringLiteral("files: ") + files.join(' ');
  for (const QString& f : files) {
    const XlsxContent x = readXlsx(dir + QLatin1Char('/') + f);
    auto match = std::find_if(expected.begin(), expected.end(),
                              [&](const std::vector<Row>& rows) { return xlsxMismatch(x, rows).isEmpty(); });
    if (match == expected.end()) return f + QStringLiteral(": unexpected content");
    expected.erase(match);
  }
  return {};
}

// One run of the program: a window with its controller, a meter on a pty, and a working
// directory of its own where the workbooks land.
struct Session {
  QTemporaryDir runtime;
  QTemporaryDir work;
  QString savedCwd = QDir::currentPath();
  std::unique_ptr<PublishedPty> meter;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Ui_CusMainWindow> ui;
  int sent = 0;

  explicit Session(std::unique_ptr<MeasurementLog> log = nullptr) {
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QDir::setCurrent(work.path());
    meter = std::make_unique<PublishedPty>(QStringLiteral("bench"));
    window = std::make_unique<MainWindow>();
    ui = std::make_unique<Ui_CusMainWindow>(window.get(), std::move(log));
    window->function = [this] { ui->closeEvent(); };
    window->show();
  }
  ~Session() {
    if (window->isVisible()) window->close();
    ui.reset();
    window.reset();
    QDir::setCurrent(savedCwd);
  }
  QString status() const { return ui->lineEdit_McuStatus->text(); }
  QString counter() const { return ui->lineEdit_Counter->text(); }
};

}  // namespace

#define CONNECT(s)                                                                            \
  do {                                                                                        \
    QVERIFY((s).meter->ok());                                                                 \
    QTRY_VERIFY((s).ui->comboBox_McuPortSelection->findText(kPort) >= 0);                     \
    (s).ui->comboBox_McuPortSelection->setCurrentText(kPort);                                 \
    (s).ui->pushButton_McuUartOpen->click();                                                  \
    QTRY_COMPARE((s).status(), QStringLiteral("Port bench open success!"));                   \
  } while (0)

// Sends frame k and waits until the window shows it.
#define SEND(s, k)                                                                            \
  do {                                                                                        \
    QVERIFY((s).meter->send(frame(k)));                                                       \
    ++(s).sent;                                                                               \
    QTRY_COMPARE((s).counter(), QString::number((s).sent));                                   \
    QCOMPARE((s).ui->lineEdit_Vrms->text(), QString::number(230 + (k)) + QStringLiteral(".0")); \
  } while (0)

#define DISCONNECT(s)                                                                         \
  do {                                                                                        \
    (s).ui->pushButton_McuUartClose->click();                                                 \
    QTRY_COMPARE((s).status(), QStringLiteral("Connection terminated and data saved!"));      \
    QVERIFY((s).counter().isEmpty());                                                         \
    QVERIFY(!(s).ui->checkBox_DataSave->isChecked());                                         \
  } while (0)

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
    DISCONNECT(s);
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
