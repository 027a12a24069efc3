// The acdesk program: window, controller, workbook in the working directory, and the quit
// signals, around Qt's event loop.
#pragma once

#include <functional>

class MainWindow;
class Ui_CusMainWindow;

// Runs acdesk until its window is closed (or a quit signal closes it); returns the event
// loop's result. `started`, when given, runs once the window is shown.
int runAcdesk(int argc, char* argv[], const std::function<void(MainWindow&, Ui_CusMainWindow&)>& started = {});
