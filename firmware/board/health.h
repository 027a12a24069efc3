// The meter's health: the watchdog, the reset cause and the fault record that survive a
// reset, the stack's sentinel, the write-enable input, and the status reply that reads them.
#pragma once

#include <cstdint>

// At start, after the peripherals' set-up: reads the reset cause. A power-on or brown-out
// starts the record afresh; any other reset counts one more and keeps the last fault, a fault
// recorded just before it making the cause "fault".
void BOARD_noteReset(void);

// True when the frames were on before a reset that kept the record (the PC had sent the
// start byte and the meter was sending): they stay on after it.
bool BOARD_framesWereOn(void);

// Once per processed interval: the stack's sentinel checked (an overwritten one is recorded
// as a fault, then the meter resets), then the watchdog fed.
void BOARD_afterInterval(void);

// True when the board's write-enable input allows calibration writes: high (the input's
// pull-up, on a board without the jumper as on one whose jumper is open).
bool BOARD_writeEnabled(void);

// The status reply (meter_status.h) into out (kReplySize bytes), with `changes`, the
// calibration log's newest sequence number.
void BOARD_encodeStatus(uint8_t* out, uint32_t changes);
