// The emulated converter's board as a plugin of the emulator's code
// generator (loaded with -plugin by korvel_emu): the board's step of every
// control tick (plant, board glue, the peripheral model's timers and ADC), the
// bench's commands and the board's observer run here, natively on the host,
// instead of as thousands of emulated instructions inside the image.
//
// The emulator takes the image's RAM from a file (memory-backend-file,
// share=on) that this plugin maps too, so it sees the peripheral model and the
// link record where the image keeps them. It watches one instruction, the
// image's Emu_BoardCall: when the core reaches it, the callback carries out the
// request the hooks posted (korvel_board_host.h) in the core's own thread,
// before the instruction executes and without advancing emulated time. The
// plant and the statistics persist with the emulator's process, across system
// resets of the firmware.
//
// Arguments: shm=FILE (the RAM's file), ram=ADDRESS (where the emulator maps
// it, 0x21000000 on its Cortex-M4 board), image=ELF (for the symbols).
#include "korvel_board_host.h"
#include "korvel_elf_symbols.h"
#include "korvel_qemu_plugin_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
__attribute__((visibility("default"))) int qemu_plugin_version = KORVEL_QEMU_PLUGIN_VERSION;
}

namespace {

struct Plugin {
    uint64_t call_address = 0;
    std::unique_ptr<emu::BoardHost> host;
};
Plugin g;

void refuse(const std::string& why) {
    std::fprintf(stderr, "korvel_board: %s\n", why.c_str());
    std::fflush(stderr);
}

void on_call(unsigned int, void*) {
    std::string error;
    if (!g.host->serve(error)) {
        // The converter cannot run on a board that does not step: stop the
        // emulator at once rather than let the firmware run on a dead model.
        refuse(error);
        _exit(1);
    }
}

void on_translate(qemu_plugin_id_t, struct qemu_plugin_tb* tb) {
    const size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < n; ++i) {
        struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
        if (qemu_plugin_insn_vaddr(insn) == g.call_address) {
            qemu_plugin_register_vcpu_insn_exec_cb(insn, on_call, QEMU_PLUGIN_CB_NO_REGS, nullptr);
        }
    }
}

} // namespace

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t*, int argc,
                                           char** argv) {
    std::string shm;
    std::string image;
    uint32_t ram_base = 0;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("shm=", 0) == 0) {
            shm = a.substr(4);
        } else if (a.rfind("image=", 0) == 0) {
            image = a.substr(6);
        } else if (a.rfind("ram=", 0) == 0) {
            ram_base = static_cast<uint32_t>(std::strtoul(a.c_str() + 4, nullptr, 0));
        }
    }
    if (shm.empty() || image.empty() || ram_base == 0u) {
        refuse("needs shm=FILE,ram=ADDRESS,image=ELF");
        return -1;
    }
    std::map<std::string, emu::ElfSymbol> syms;
    std::string error;
    if (!emu::read_elf_symbols(image, syms, error)) {
        refuse(error);
        return -1;
    }
    const auto find = [&](const char* name, uint32_t& address) {
        const auto it = syms.find(name);
        if (it == syms.end()) {
            refuse(image + " has no " + name + ": not the emulated converter's image");
            return false;
        }
        address = it->second.address;
        return true;
    };
    emu::ImageSymbols where;
    uint32_t call = 0;
    uint32_t mcu = 0;
    if (!find("Emu_BoardLink", where.link) || !find("Emu_BoardCall", call) || !find("Mcu", mcu) ||
        !find("McuFlashMemory", where.flash) || !find("RT_base", where.rt_base) ||
        !find("RT_s05", where.rt_s05) || !find("RT_30min", where.rt_30min) ||
        !find("Fault_register", where.fault_register) || !find("RTs05_I12error", where.i12_error) ||
        !find("RTs05_I22error", where.i22_error)) {
        return -1;
    }
    if (syms.at("Mcu").size != sizeof(McuModel) ||
        syms.at("McuFlashMemory").size != sizeof(McuFlash) ||
        syms.at("Emu_BoardLink").size != sizeof(emu::BoardLink)) {
        refuse("the image's peripheral model, flash page or board link has another size than "
               "this plugin's: rebuild both from the same sources");
        return -1;
    }
    const int fd = open(shm.c_str(), O_RDWR);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > 0x40000000) {
        refuse("cannot open the shared RAM " + shm);
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    const auto size = static_cast<uint32_t>(st.st_size);
    void* ram = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (ram == MAP_FAILED) {
        refuse("cannot map the shared RAM " + shm);
        return -1;
    }
    if (where.link < ram_base || where.link - ram_base >= size) {
        refuse("the image's RAM is not the shared RAM at " + std::to_string(ram_base) +
               " (link the emulated image with KORVEL_RAM_ORIGIN there)");
        return -1;
    }
    g.host =
        std::make_unique<emu::BoardHost>(static_cast<unsigned char*>(ram), ram_base, size, where);
    g.call_address = call & ~1u;
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    return 0;
}
