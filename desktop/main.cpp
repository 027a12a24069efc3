// acdesk: shows the readings of the meter and logs them to workbooks in the working directory.
#include "app.h"

int main(int argc, char* argv[]) { return runAcdesk(argc, argv); }
