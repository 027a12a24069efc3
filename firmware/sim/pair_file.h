// Raw ADC pairs from a file or from standard input: little-endian uint16, current (memory 0)
// first, then voltage (memory 1).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace acfront_sim {

class PairFile {
 public:
  PairFile() = default;
  ~PairFile();
  PairFile(const PairFile&) = delete;
  PairFile& operator=(const PairFile&) = delete;

  // `path` "-", /dev/stdin or any other name of the file open on standard input reads
  // standard input. False, with the reason in `error`, when it cannot be opened or is a
  // directory.
  bool open(const std::string& path, std::string& error);

  // The next pair; false at the end of the input, on a read error (error() tells) or on a
  // stop request.
  bool next(uint16_t& mem0, uint16_t& mem1);

  bool readsStandardInput() const { return fd_ == 0; }
  const struct stat& identity() const { return identity_; }
  // Why the input could not be read to its end, trailing bytes that make no pair included;
  // empty when it could.
  const std::string& error() const { return error_; }

 private:
  bool fill();

  int fd_ = -1;
  std::string path_;
  struct stat identity_ {};
  uint8_t buffer_[1 << 16] = {};
  std::size_t pos_ = 0;
  std::size_t fill_ = 0;
  bool ended_ = false;
  std::string error_;
};

// Whether two open files are one: the same regular file, pipe or socket (devices such as
// /dev/null are shared harmlessly).
bool sameFile(const struct stat& a, const struct stat& b);

}  // namespace acfront_sim
