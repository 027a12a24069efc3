#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace acfront_sim {

namespace {

constexpr double kNyquistHz = ac_signal::kSampleRate / 2.0;

bool toDouble(const std::string& text, double& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool toLong(const std::string& text, long& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

// "K:PCT" or "K:PCT:DEG".
bool toHarmonic(const std::string& text, double freqHz, ac_signal::Harmonic& h) {
  const std::size_t a = text.find(':');
  if (a == std::string::npos) return false;
  const std::size_t b = text.find(':', a + 1);
  long order = 0;
  double percent = 0.0;
  double phase = 0.0;
  if (!toLong(text.substr(0, a), order)) return false;
  if (!toDouble(text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1),
                percent)) {
    return false;
  }
  if (b != std::string::npos && !toDouble(text.substr(b + 1), phase)) return false;
  if (order < 2 || order * freqHz >= kNyquistHz || percent < 0.0 || percent > 100.0) {
    return false;
  }
  h.order = static_cast<int>(order);
  h.percent = percent;
  h.phaseDeg = phase;
  return true;
}

}  // namespace

const char* usage() {
  return "Usage: acfront-sim [OPTION]...\n"
         "The meter firmware on a simulated board: 4000 sample pairs per second, result\n"
         "frames on a pseudo-terminal or on standard output.\n"
         "\n"
         "Signal source (synthetic unless --samples is given):\n"
         "  --vrms V          RMS voltage of the fundamental, volts (default 230)\n"
         "  --irms A          RMS current of the fundamental, amperes (default 5)\n"
         "  --phase DEG       the current lags the voltage by DEG degrees (default 0;\n"
         "                    negative: leading)\n"
         "  --freq HZ         mains frequency (default 50)\n"
         "  --vharm K:PCT[:DEG]  voltage harmonic K, peak PCT % of the fundamental, phase\n"
         "                    DEG in its own cycles (repeatable, up to 8)\n"
         "  --iharm K:PCT[:DEG]  current harmonic, likewise\n"
         "  --noise COUNTS    RMS Gaussian noise on each conversion, ADC counts (default 0)\n"
         "  --vdc V           DC offset of the voltage input, volts (default 0)\n"
         "  --idc A           DC offset of the current input, amperes (default 0)\n"
         "  --seed N          seed of the noise (default 1)\n"
         "  --samples FILE    raw ADC pairs instead: little-endian uint16, current\n"
         "                    (memory 0) first, then voltage (memory 1), one pair per sample\n"
         "  --adc-offset N    factory ADC offset trim of the chip, counts (default 0)\n"
         "  --seconds N       stop after N seconds of simulated time\n"
         "  --frames N        stop once N result frames have gone out on the line; on a\n"
         "                    pty the program then waits for the PC to close the port,\n"
         "                    since closing a pty discards what the PC has not read yet\n"
         "\n"
         "Serial side:\n"
         "  --pty             create a pseudo-terminal, print its path and publish it for\n"
         "                    acdesk (the default)\n"
         "  --name NAME       name under which the pty is published (default meter-<pid>)\n"
         "  --stdout          write the bytes the meter sends to standard output and read\n"
         "                    the bytes the PC sends from standard input\n"
         "  --start           as if the start byte 0x22 arrived before the first pair\n"
         "  --fast            do not pace to real time (--samples with --stdout never paces);\n"
         "                    on a pty a PC that reads slowly then holds the meter up\n"
         "                    instead of losing bytes\n"
         "  --tx-log FILE     record every byte that goes out on the line in FILE\n"
         "  --help            show this help and exit\n";
}

Parsed parse(int argc, char** argv, Options& o, std::string& error) {
  bool serialChosen = false;
  bool samplesChosen = false;
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    std::string value;
    bool hasValue = false;
    if (arg.rfind("--", 0) == 0) {
      const std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
        hasValue = true;
      }
    }
    auto needValue = [&]() -> bool {
      if (hasValue) return true;
      if (k + 1 >= argc) {
        error = "option " + arg + " needs a value";
        return false;
      }
      value = argv[++k];
      hasValue = true;
      return true;
    };
    auto bad = [&](const char* what) {
      error = "invalid value '" + value + "' for " + arg + ": " + what;
      return Parsed::Error;
    };
    auto flag = [&]() -> bool {
      if (!hasValue) return true;
      error = "option " + arg + " takes no value";
      return false;
    };

    double d = 0.0;
    long l = 0;
    if (arg == "--help" || arg == "-h") {
      if (!flag()) return Parsed::Error;
      return Parsed::Help;
    } else if (arg == "--vrms") {
      if (!needValue()) return Parsed::Error;
      if (!toDouble(value, d) || d < 0.0 || d > 1000.0) return bad("volts, 0 to 1000");
      o.waveform.vrms = d;
      o.synthChosen = true;
    } else if (arg == "--irms") {
      if (!needValue()) return Parsed::Error;
      if (!toDouble(value, d) || d < 0.0 || d > 1000.0) return bad("amperes, 0 to 1000");
      o.waveform.irms = d;
      o.synthChosen = true;
    } else if (arg == "--phase") {
      if (!needValue()) return Parsed::Error;
      if (!toDouble(value, d) || d < -360.0 || d > 360.0) return bad("degrees, -360 to 360");
      o.waveform.phaseDeg = d;
      o.synthChosen = true;
    } else if (arg == "--freq") {
      if (!needValue()) return Parsed::Error;
      if (!toDouble(value, d) || d <= 0.0 || d >= kNyquistHz) {
        return bad("hertz, above 0 and below 2000");
      }
      o.waveform.freqHz = d;
      o.synthChosen = true;
    } else if (arg == "--vharm" || arg == "--iharm") {
      if (!needValue()) return Parsed::Error;
      const bool v = arg == "--vharm";
      int& count = v ? o.waveform.vHarmonicCount : o.waveform.iHarmonicCount;
      ac_signal::Harmonic* list = v ? o.waveform.vHarmonics : o.waveform.iHarmonics;
      if (count >= ac_signal::kMaxHarmonics) return bad("at most 8 harmonics per channel");
      // The order is checked against the frequency once all options are read.
      if (!toHarmonic(value, 1.0, list[count])) {
        return bad("K:PCT[:DEG] with K 2 or more and PCT 0 to 100");
      }
      ++count;
      o.synthChosen = true;
    } else if (arg == "--noise") {
      if (!needValue()) return Parsed::Error;
      if (!toDouble(value, d) || d < 0.0 || d > 4096.0) return bad("ADC counts, 0 to 4096");
      o.waveform.noiseCounts = d;
      o.synthChosen = true;
    } else if (arg == "--vdc") {
      if (!needValue()) return Parsed::Error;
      if (!toDouble(value, d) || std::fabs(d) > 1000.0) return bad("volts, -1000 to 1000");
      o.waveform.vDc = d;
      o.synthChosen = true;
    } else if (arg == "--idc") {
      if (!needValue()) return Parsed::Error;
      if (!toDouble(value, d) || std::fabs(d) > 1000.0) return bad("amperes, -1000 to 1000");
      o.waveform.iDc = d;
      o.synthChosen = true;
    } else if (arg == "--seed") {
      if (!needValue()) return Parsed::Error;
      if (!toLong(value, l) || l < 0) return bad("a whole number, 0 or more");
      o.waveform.seed = static_cast<uint64_t>(l);
      o.synthChosen = true;
    } else if (arg == "--samples") {
      if (!needValue()) return Parsed::Error;
      if (value.empty()) return bad("a file name");
      o.samplesFile = value;
      samplesChosen = true;
    } else if (arg == "--adc-offset") {
      if (!needValue()) return Parsed::Error;
      if (!toLong(value, l) || l < -32768 || l > 32767) return bad("counts, -32768 to 32767");
      o.adcOffset = static_cast<int16_t>(l);
    } else if (arg == "--seconds") {
      if (!needValue()) return Parsed::Error;
      if (!toDouble(value, d) || d <= 0.0 || d > 1e9) return bad("seconds, above 0");
      o.seconds = d;
    } else if (arg == "--frames") {
      if (!needValue()) return Parsed::Error;
      if (!toLong(value, l) || l <= 0) return bad("a whole number, 1 or more");
      o.frames = static_cast<uint64_t>(l);
    } else if (arg == "--tx-log") {
      if (!needValue()) return Parsed::Error;
      if (value.empty()) return bad("a file name");
      o.txLog = value;
    } else if (arg == "--pty" || arg == "--stdout") {
      if (!flag()) return Parsed::Error;
      const Serial s = arg == "--pty" ? Serial::Pty : Serial::Stdout;
      if (serialChosen && s != o.serial) {
        error = "options --pty and --stdout exclude each other";
        return Parsed::Error;
      }
      o.serial = s;
      serialChosen = true;
    } else if (arg == "--name") {
      if (!needValue()) return Parsed::Error;
      if (value.empty() || value.size() > 64 || value.find('/') != std::string::npos ||
          value == "." || value == ".." || value[0] == '.') {
        return bad("a file name without '/', not starting with '.', at most 64 characters");
      }
      o.name = value;
    } else if (arg == "--start") {
      if (!flag()) return Parsed::Error;
      o.start = true;
    } else if (arg == "--fast") {
      if (!flag()) return Parsed::Error;
      o.fast = true;
    } else {
      error = "unknown option '" + std::string(argv[k]) + "' (see --help)";
      return Parsed::Error;
    }
  }

  if (samplesChosen && o.synthChosen) {
    error = "option --samples excludes the synthetic-signal options";
    return Parsed::Error;
  }
  if (!o.name.empty() && o.serial != Serial::Pty) {
    error = "option --name needs --pty";
    return Parsed::Error;
  }
  for (int v = 0; v < 2; ++v) {
    const int count = v ? o.waveform.vHarmonicCount : o.waveform.iHarmonicCount;
    const ac_signal::Harmonic* list = v ? o.waveform.vHarmonics : o.waveform.iHarmonics;
    for (int k = 0; k < count; ++k) {
      if (list[k].order * o.waveform.freqHz >= kNyquistHz) {
        error = std::string("harmonic ") + std::to_string(list[k].order) + " of " +
                (v ? "--vharm" : "--iharm") + " lies at or above 2000 Hz";
        return Parsed::Error;
      }
    }
  }
  return Parsed::Run;
}

}  // namespace acfront_sim
