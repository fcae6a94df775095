/*
 * Loads an ELF file whole into memory and turns its symbol table into a map from name to address
 * and size. Headers and symbol records are copied out through one bounds-checked helper, so a
 * damaged offset ends in an error or a skipped entry, not in a read past the buffer.
 */
#include "korvel_elf_symbols.h"

#include <cstdio>
#include <cstring>
#include <elf.h>
#include <vector>

namespace emu {

namespace {

template <typename T>
bool at(const std::vector<unsigned char>& file, uint64_t offset, T& out) {
    // Compares by subtraction, since offset plus size could wrap. The copy also spares the records
    // any alignment.
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        return false;
    }
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

} // namespace

bool read_elf_symbols(const std::string& path, std::map<std::string, ElfSymbol>& out,
                      std::string& error) {
    std::vector<unsigned char> file;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char buf[65536];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
            file.insert(file.end(), buf, buf + n);
        }
        std::fclose(f);
    } else {
        error = "cannot read " + path;
        return false;
    }
    Elf32_Ehdr eh{};
    // The entry size must match because section() steps through the headers by sizeof(Elf32_Shdr).
    if (!at(file, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_shentsize != sizeof(Elf32_Shdr)) {
        error = path + " is not a 32-bit little-endian ELF file";
        return false;
    }
    const auto section = [&](uint32_t i, Elf32_Shdr& sh) {
        return i < eh.e_shnum && at(file, eh.e_shoff + uint64_t{i} * sizeof(Elf32_Shdr), sh);
    };
    for (uint32_t i = 0; i < eh.e_shnum; ++i) {
        Elf32_Shdr symtab{};
        Elf32_Shdr strtab{};
        // A symbol table's sh_link is the index of the section that holds its names.
        if (!section(i, symtab) || symtab.sh_type != SHT_SYMTAB ||
            !section(symtab.sh_link, strtab)) {
            continue;
        }
        for (uint64_t off = 0; off + sizeof(Elf32_Sym) <= symtab.sh_size;
             off += sizeof(Elf32_Sym)) {
            Elf32_Sym sym{};
            if (!at(file, symtab.sh_offset + off, sym) || sym.st_shndx == SHN_UNDEF ||
                sym.st_name >= strtab.sh_size) {
                continue;
            }
            const uint64_t name_at = uint64_t{strtab.sh_offset} + sym.st_name;
            if (name_at >= file.size()) {
                continue;
            }
            const char* name = reinterpret_cast<const char*>(file.data() + name_at);
            const size_t max = file.size() - name_at;
            const size_t len = strnlen(name, max);
            // A length equal to max means that no terminator came before the end of the file.
            if (len == 0 || len == max) {
                continue;
            }
            // For a repeated name the last entry wins. The value is kept raw, so a Thumb
            // function's address has bit 0 set, which the plugin clears for Emu_BoardCall.
            out[std::string(name, len)] = ElfSymbol{sym.st_value, sym.st_size};
        }
        return true;
    }
    error = path + " has no symbol table";
    return false;
}

} // namespace emu
