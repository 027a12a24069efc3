// What the acquisition worker asks of the measurement workbook. The real one
// (workbook.*) writes .xlsx files; tests substitute a double.
#pragma once

#include <string>

#include "frame.h"

struct SaveOutcome {
  bool attempted = false;  // false: nothing to save, no file written
  bool ok = true;          // false: the save failed; the rows are kept for the next try
  std::string fileName;    // the file written (when ok)
  std::string error;       // the reason (when !ok)
};

class MeasurementLog {
 public:
  virtual ~MeasurementLog() = default;

  // Starts a new workbook named from the local time now, to the minute; headers in row 1,
  // next row 2. Rows that an earlier save failed to write are never dropped here.
  virtual void excel_Init() = 0;

  // Appends the seven values of one reading as the next row and prints the new row
  // count on standard output. Called only while logging is on. When the sheet is full
  // the workbook is saved and logging goes on in a new one; the outcome reports that save.
  virtual SaveOutcome Excel_MeterDataHandle(const meterData& reading) = 0;

  // The save step at the end of a connection: writes the workbook if it holds a row.
  virtual SaveOutcome save() = 0;
};
