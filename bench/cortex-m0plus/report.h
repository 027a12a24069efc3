// The figures of a run on standard output, one "key=value" per line (profiles as their own
// lines): what target_checks.py and a reader of a benchmark take from acfront-emu.
#pragma once

#include "machine.h"

namespace emu {

void printReport(const Machine& m);

}  // namespace emu
