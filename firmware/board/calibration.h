// The meter's calibration: the records of the calibration log (two flash sectors, see
// flashLog.h), and the commands of the PC that read, write and reset it.
#pragma once

#include <cstdint>

// At start, before the engine is configured: the constants of the log's newest record, when it
// is a valid calibration record, replace the built-in ones; anything else leaves the built-in
// ones.
void CAL_applyStoredRecord(void);

// From the UART interrupt, for every received byte: collects a command.
void CAL_receiveByte(uint8_t byte);

// From the foreground, once per interval after its result frame: drops a command that stopped
// arriving, carries out a complete one and sends its reply.
void CAL_serviceLine(void);

// True when the frame of this interval is to be left out: the interval in which the flash was
// erased or programmed lost sample pairs while the CPU stalled.
bool CAL_holdFrame(void);
