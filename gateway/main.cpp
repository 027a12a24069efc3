// acgate: many meters, no window. Readings to a local SQLite database and to an MQTT broker.
#include "acgateMain.h"

int main(int argc, char** argv) { return acgateMain(argc, argv); }
