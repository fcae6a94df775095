// The symbols of a 32-bit ELF image (the Cortex-M4 firmware), for the
// emulator's plugins that must find the image's variables and marker
// functions by name. Reads the file's own symbol table, so that no tool of the
// cross toolchain has to run beside the emulator.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace emu {

struct ElfSymbol {
    uint32_t address; // as in the table: a Thumb function's has bit 0 set
    uint32_t size;
};

// Every defined symbol by name; false with a message when the file is not a
// readable 32-bit little-endian ELF with a symbol table.
bool read_elf_symbols(const std::string& path, std::map<std::string, ElfSymbol>& out,
                      std::string& error);

} // namespace emu
