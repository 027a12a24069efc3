// Lines to standard output that never wait for its reader: a pipe or terminal whose reader
// has stopped reading (`acdesk | less` left alone, a stuck log collector) would otherwise
// block the thread that prints, and with it the acquisition.
//
// A line that cannot go out at once is dropped and counted; the count is said on standard
// error when a later line goes out again, or by reportDrops(). Plain C++, no Qt.
#pragma once

#include <cstdint>
#include <string_view>

namespace stdoutLines {

// Writes `line` and a newline to file descriptor 1 if that can be done without waiting.
// Safe from any thread. Returns false when the line was dropped.
bool write(std::string_view line);

// Says on standard error how many lines were dropped and not yet reported (nothing when
// none were); for the end of the program.
void reportDrops();

}  // namespace stdoutLines
