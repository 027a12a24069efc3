// The image as the emulator loads it: the flash contents of its loadable segments and its
// symbol table. Functions and variables are looked up by their unmangled names (the firmware
// gives the ones the harness needs C linkage); a name that is missing is a hard error.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace emu {

inline constexpr uint32_t kFlashBase = 0x00000000u;
inline constexpr uint32_t kFlashSize = 16 * 1024;
inline constexpr uint32_t kRamBase = 0x20000000u;
inline constexpr uint32_t kRamSize = 1024;

// What goes wrong while loading or running: reported by main, exit status 2.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Symbol {
  std::string name;
  uint32_t addr;  // functions without the Thumb bit
  uint32_t size;
  bool func;
};

class ElfImage {
 public:
  // Throws Error for a file that is not a 32-bit ARM ELF or has a segment outside the flash.
  static ElfImage load(const std::string& path);

  const std::vector<uint8_t>& flash() const { return flash_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }
  uint32_t word(uint32_t flashAddr) const;  // little-endian word of the flash contents

  std::optional<Symbol> find(const std::string& name) const;
  // The function / variable / any symbol `name`; throws Error when the image has none.
  const Symbol& function(const std::string& name) const;
  const Symbol& variable(const std::string& name) const;
  uint32_t address(const std::string& name) const;

 private:
  const Symbol& need(const std::string& name, int kind) const;

  std::string path_;
  std::vector<uint8_t> flash_ = std::vector<uint8_t>(kFlashSize, 0xFF);
  std::vector<Symbol> symbols_;
  std::unordered_multimap<std::string, size_t> byName_;  // index into symbols_
};

}  // namespace emu
