// Sample pairs from files and from the synthetic source.
#include "samples.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "elf_image.h"

namespace emu {

std::vector<uint16_t> readSamples(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw Error("cannot open " + path + ": " + std::strerror(errno));
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
  if (f.bad()) throw Error("cannot read " + path);
  std::vector<uint16_t> pairs(b.size() / 4 * 2);
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return pairs;
}

void writeSamples(const std::string& path, const std::vector<uint16_t>& pairs) {
  std::ofstream f(path, std::ios::binary);
  for (uint16_t v : pairs) {
    const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    f.write(b, 2);
  }
  f.close();
  if (!f) throw Error("cannot write " + path);
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  f.close();
  if (!f) throw Error("cannot write " + path);
}

std::vector<uint16_t> synthesize(const ac_signal::Waveform& waveform, double seconds, int16_t trim) {
  ac_signal::SyntheticSource source(waveform, ac_signal::FrontEnd::meter(trim));
  const auto n = static_cast<size_t>(seconds * ac_signal::kSampleRate);
  std::vector<uint16_t> pairs(2 * n);
  for (size_t k = 0; k < n; ++k) source.next(pairs[2 * k], pairs[2 * k + 1]);
  return pairs;
}

}  // namespace emu
