// One run of acdesk in the test process: the real window and controller, a meter on a
// published pseudo-terminal, and a working directory of its own where the workbooks land;
// and the steps a user takes with it.
#pragma once

#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "display.h"
#include "window_pty.h"
#include "xlsxReadBack.h"
#include "workbook.h"

using Row = std::array<double, 7>;

inline const QString kPort = QStringLiteral("Simulated meter (bench)");

// Frame k carries 230 + k volts, so that every row tells which frame it came from.
inline RawFrame frame(int k) {
  RawFrame f = exampleFrame();
  f.VRMS = 3768320u + 16384u * static_cast<uint32_t>(k);
  return f;
}

inline Row row(int k) { return {230.0 + k, 5.0, 50.0, -1150.0, -200.0, 1167.262, 0.985}; }

inline QStringList workbooks(const QString& dir) {
  return QDir(dir).entryList({QStringLiteral("*.xlsx")}, QDir::Files, QDir::Name);
}

// Empty when the workbooks in dir hold exactly the expected row sets, one file each, in
// any order (names depend on whether the minute changed between the saves).
inline QString filesHold(const QString& dir, std::vector<std::vector<Row>> expected) {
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
    window->closing = [this] { return ui->closeWindow(); };  // closeEvent() included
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

// Disconnects and waits for `text` in the status field.
#define DISCONNECT_AS(s, text)                                                                \
  do {                                                                                        \
    (s).ui->pushButton_McuUartClose->click();                                                 \
    QTRY_COMPARE((s).status(), QStringLiteral(text));                                         \
    QVERIFY((s).counter().isEmpty());                                                         \
    QVERIFY(!(s).ui->checkBox_DataSave->isChecked());                                         \
  } while (0)
#define DISCONNECT(s) DISCONNECT_AS(s, "Connection terminated and data saved!")

