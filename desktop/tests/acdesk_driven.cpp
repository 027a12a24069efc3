// acdesk itself (runAcdesk: window, worker, workbook, quit signals), with a driver that lets
// a test click the real widgets from another process and read what they show: one command
// a line on standard input, each answered with one line "driver: ..." on standard error.
//
//   choose TEXT   waits until the port list holds TEXT and selects it   -> "driver: chosen"
//   click connect|disconnect|logging                                     -> "driver: clicked"
//   counter       the Data number field                                  -> "driver: counter N"
//   status        the status field                                       -> "driver: status TEXT"
//   saved         the status bar's saved-file text                       -> "driver: saved TEXT"
//   close         closes the window as the user does                     -> (the program ends)
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <iostream>
#include <memory>
#include <string>

#include "app.h"
#include "display.h"

namespace {

void reply(const QString& text) { std::cerr << "driver: " << text.toStdString() << std::endl; }

void choose(Ui_CusMainWindow& ui, const QString& entry, int triesLeft) {
  const int at = ui.comboBox_McuPortSelection->findText(entry);
  if (at >= 0) {
    ui.comboBox_McuPortSelection->setCurrentIndex(at);
    reply(QStringLiteral("chosen"));
  } else if (triesLeft == 0) {
    reply(QStringLiteral("not listed"));
  } else {
    QTimer::singleShot(50, [&ui, entry, triesLeft] { choose(ui, entry, triesLeft - 1); });
  }
}

void command(MainWindow& w, Ui_CusMainWindow& ui, const QString& line) {
  const QString verb = line.section(QLatin1Char(' '), 0, 0);
  const QString arg = line.section(QLatin1Char(' '), 1);
  if (verb == QLatin1String("choose")) {
    choose(ui, arg, 200);
  } else if (verb == QLatin1String("click")) {
    if (arg == QLatin1String("connect")) ui.pushButton_McuUartOpen->click();
    if (arg == QLatin1String("disconnect")) ui.pushButton_McuUartClose->click();
    if (arg == QLatin1String("logging")) ui.checkBox_DataSave->click();
    reply(QStringLiteral("clicked"));
  } else if (verb == QLatin1String("counter")) {
    reply(QStringLiteral("counter ") + ui.lineEdit_Counter->text());
  } else if (verb == QLatin1String("status")) {
    reply(QStringLiteral("status ") + ui.lineEdit_McuStatus->text());
  } else if (verb == QLatin1String("saved")) {
    reply(QStringLiteral("saved ") + ui.statusSaved->text());
  } else if (verb == QLatin1String("close")) {
    w.close();
  } else {
    reply(QStringLiteral("unknown ") + verb);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  std::unique_ptr<QSocketNotifier> input;
  return runAcdesk(argc, argv, [&input](MainWindow& w, Ui_CusMainWindow& ui) {
    input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(input.get(), &QSocketNotifier::activated, [&w, &ui, &input] {
      static std::string pending;
      char buf[512];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        input->setEnabled(false);  // the test has gone; acdesk goes on
        return;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
        const QString line = QString::fromStdString(pending.substr(0, at));
        pending.erase(0, at + 1);
        command(w, ui, line);
      }
    });
  });
}
