// ELF loading: segments into the flash image, the symbol table.
#include "elf_image.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace emu {

namespace {

template <typename T>
T at(const std::vector<uint8_t>& file, uint64_t offset, const std::string& path) {
  if (offset + sizeof(T) > file.size()) throw Error(path + ": truncated ELF file");
  T value;
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw Error("cannot open " + path);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), {});
  const auto eh = at<Elf32_Ehdr>(file, 0, path);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
      eh.e_machine != EM_ARM)
    throw Error(path + ": not a 32-bit ARM ELF file");

  ElfImage img;
  img.path_ = path;
  for (int i = 0; i < eh.e_phnum; ++i) {
    const auto ph = at<Elf32_Phdr>(file, eh.e_phoff + uint64_t{eh.e_phentsize} * i, path);
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    // Everything with file contents lives in flash at its load address (.data's initial
    // values included; the reset handler copies them to RAM).
    if (uint64_t{ph.p_paddr} + ph.p_filesz > kFlashBase + kFlashSize || ph.p_offset + uint64_t{ph.p_filesz} > file.size())
      throw Error(path + ": a loadable segment lies outside the flash");
    std::memcpy(img.flash_.data() + ph.p_paddr, file.data() + ph.p_offset, ph.p_filesz);
  }
  for (int i = 0; i < eh.e_shnum; ++i) {
    const auto sh = at<Elf32_Shdr>(file, eh.e_shoff + uint64_t{eh.e_shentsize} * i, path);
    if (sh.sh_type != SHT_SYMTAB) continue;
    const auto strsh = at<Elf32_Shdr>(file, eh.e_shoff + uint64_t{eh.e_shentsize} * sh.sh_link, path);
    for (uint32_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size; off += sizeof(Elf32_Sym)) {
      const auto s = at<Elf32_Sym>(file, sh.sh_offset + off, path);
      const int type = ELF32_ST_TYPE(s.st_info);
      if (s.st_name == 0 || (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE)) continue;
      if (strsh.sh_offset + uint64_t{s.st_name} >= file.size()) throw Error(path + ": bad symbol name");
      const char* begin = reinterpret_cast<const char*>(file.data() + strsh.sh_offset + s.st_name);
      const std::string name(begin, strnlen(begin, file.size() - strsh.sh_offset - s.st_name));
      if (name.empty() || name[0] == '$') continue;  // mapping symbols
      const bool func = type == STT_FUNC;
      img.symbols_.push_back({name, func ? (s.st_value & ~1u) : s.st_value, s.st_size, func});
    }
  }
  for (size_t i = 0; i < img.symbols_.size(); ++i) img.byName_.emplace(img.symbols_[i].name, i);
  return img;
}

uint32_t ElfImage::word(uint32_t flashAddr) const {
  uint32_t v = 0;
  if (flashAddr + 4 <= flash_.size()) std::memcpy(&v, flash_.data() + flashAddr, 4);
  return v;
}

std::optional<Symbol> ElfImage::find(const std::string& name) const {
  const auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  return symbols_[it->second];
}

const Symbol& ElfImage::need(const std::string& name, int kind) const {
  const auto [begin, end] = byName_.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    const Symbol& s = symbols_[it->second];
    if (kind < 0 || s.func == (kind == 1)) return s;
  }
  const char* what = kind == 1 ? "function" : kind == 0 ? "variable" : "symbol";
  throw Error(std::string(what) + " " + name + " not in " + path_ +
              (kind == 1 ? " (the harness needs it by its C name)" : ""));
}

const Symbol& ElfImage::function(const std::string& name) const { return need(name, 1); }
const Symbol& ElfImage::variable(const std::string& name) const { return need(name, 0); }
uint32_t ElfImage::address(const std::string& name) const { return need(name, -1).addr; }

}  // namespace emu
