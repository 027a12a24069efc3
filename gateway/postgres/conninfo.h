// The sink's connection string: checked before use, and what it says about the connect's
// timeout; libpq's messages in one line.
#pragma once

#include <libpq-fe.h>

#include <string>

// connect_timeout when the conninfo names none (seconds).
inline constexpr int pgConnectTimeoutS = 10;

// Nothing wrong with `conninfo` for the sink: libpq parses it and it holds no password.
// False, with the reason (libpq's when it does not parse) in `error`, otherwise.
bool checkConninfo(const std::string& conninfo, std::string& error);
// The connect's timeout in seconds that the connection's conninfo gives, as libpq takes it.
int connectTimeoutOf(PGconn* c);
// libpq's messages end with a line end and may span lines: one line ("unknown failure" for none).
std::string oneLine(const char* message);
