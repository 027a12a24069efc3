// The acdesk program: window, controller, workbook in the working directory, and the quit
// signals, around Qt's event loop.
#pragma once

#include <functional>

class MainWindow;
class Ui_CusMainWindow;

// acdesk's own options: --help and --version print and return 0; a bad one, a message and
// its exit code. -1: none of them, the program runs (Qt's options pass on to Qt).
int acdeskOptions(int argc, char* argv[]);

// Runs acdesk until its window is closed (or a quit signal closes it); returns the event
// loop's result. `started`, when given, runs once the window is shown.
int runAcdesk(int argc, char* argv[], const std::function<void(MainWindow&, Ui_CusMainWindow&)>& started = {});
