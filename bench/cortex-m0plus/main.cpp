// acfront-emu: runs acfront.elf on an emulated Cortex-M0+ with the emulated board and prints
// its figures (README.md of this folder).
#include <cstdio>

#include "machine.h"
#include "report.h"
#include "samples.h"

int main(int argc, char** argv) {
  int status = 0;
  const auto options = emu::parseOptions(argc, argv, status);
  if (!options) return status;
  const emu::Options& o = *options;
  try {
    std::vector<uint16_t> pairs = o.samples.empty() ? emu::synthesize(o.waveform, o.seconds, o.trim)
                                                    : emu::readSamples(o.samples);
    if (!o.writeSamples.empty()) {
      emu::writeSamples(o.writeSamples, pairs);
      return 0;
    }
    emu::Machine machine(o, emu::ElfImage::load(o.elf), std::move(pairs));
    machine.run();
    if (!o.txOut.empty()) emu::writeBytes(o.txOut, machine.board().sent());
    if (!o.flash.empty()) emu::writeBytes(o.flash, machine.calibrationSector());
    emu::printReport(machine);
    return machine.fault().empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "acfront-emu: %s\n", e.what());
    return 2;
  }
}
