// Instruction counter for the emulated converter: a plugin of the emulator's
// code generator that is called before every guest instruction executes and
// attributes it, by the image's symbol table, to what is running:
//
//   tick      SysTick_Handler, from its entry to the return into the tick's
//             interrupt entry (Board_SysTickDone); the board's hooks around
//             it (they pass the bench line's characters and call the board
//             plugin, which steps the plant outside the emulated core) are
//             counted apart ("board")
//   tick_irq  the whole tick interrupt, hooks included
//   rx, tx    the serial interrupts, entry to exception return
//   pass      the main loop: thread-mode instructions from one entry of
//             Korvel_Pass to the next, every interrupt left out
//   pass_span the same interval with the interrupts in it, the board's hooks
//             included: they run on the converter's time like any interrupt
//
// An interrupt is entered at its vector (the first instruction of the entry
// routine) and left at the instruction that returns from it, whose address the
// start-up code labels (Board_SysTickReturn, Board_UartRxReturn,
// Board_UartTxReturn). Interrupts nest on a stack of contexts.
//
// Why the count is exact: the emulator calls an instruction's callback once
// for every execution of it. When it has to re-run the tail of a translated
// block for a device access under -icount, it re-generates just that access
// and instruments it for memory only, so no instruction is counted twice; and
// interrupts are taken between instructions, never inside one.
//
// The firmware reaches its peripherals through the layer of hw/Korvel_hw.h,
// which in this image is the peripheral model (hw/model): software where the
// converter has a register access. The link map says which code is the
// model's, the board's (plant, glue, hooks), a library's or the firmware's;
// library code counts for whoever called it. Every record keeps the model's
// share and the number of layer operations apart, so that the firmware's own
// instructions can be given without the model.
//
// Besides the exact counts it keeps a cycle estimate per record under two
// stated models (see cycle_cost and docs/performance.md).
//
// Arguments: syms=FILE (arm-none-eabi-nm of the image), map=FILE (its link
// map), out=FILE (the report, written at exit), profile=on (instructions per
// function as well).
#include "korvel_qemu_plugin_api.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
__attribute__((visibility("default"))) int qemu_plugin_version = KORVEL_QEMU_PLUGIN_VERSION;
}

namespace {

// ---- Cycle models ----------------------------------------------------------------------------

// Cortex-M4 timings per instruction class, from the processor's published
// instruction timing table (P, the pipeline refill after a taken branch, is
// taken as 2 of its 1 to 3 cycles; divisions as their worst 12 cycles).
constexpr uint32_t kRefill = 2;
// The converter's flash runs with 3 wait states at 120 MHz. Model "ws": every
// non-sequential instruction fetch from flash and every data read from flash
// pays them (code and constants in RAM, such as the control tick's, do not);
// model "zero": the prefetch buffer hides them all.
constexpr uint32_t kWaitStates = 3;
constexpr uint64_t kFlashEnd = 0x20000000u;
// A call into the peripheral model stands for a register access of the
// converter that starts the peripheral's own work (the ADC's sweep, a timer's
// start): a call, one to three accesses and the return, 12 cycles. Its model
// instructions are left out of the estimate.
constexpr uint64_t kOpCycles = 12;

struct Cost {
    uint32_t cycles;  // zero-wait-state cycles, branch refill excluded
    uint8_t branch;   // 1: a taken branch adds kRefill (the tick sees it as a jump)
    uint8_t pc_write; // pop/ldm with pc: always taken
};

// Words moved by a register list such as "{r4, r5, r6, lr}" or "{d8, d9}" or
// "{s16-s31}": core and single registers one word each, double registers two.
int register_count(const std::string& ops) {
    const size_t open = ops.find('{');
    const size_t close = ops.find('}', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) {
        return 1;
    }
    int words = 0;
    size_t p = open + 1;
    while (p < close) {
        size_t e = ops.find(',', p);
        if (e == std::string::npos || e > close) {
            e = close;
        }
        std::string item = ops.substr(p, e - p);
        item.erase(0, item.find_first_not_of(' '));
        const int per = !item.empty() && item[0] == 'd' ? 2 : 1;
        const size_t dash = item.find('-');
        if (dash != std::string::npos && dash + 2 < item.size() + 1) {
            const int a = std::atoi(item.c_str() + 1);
            const int b = std::atoi(item.c_str() + dash + 2);
            words += per * (b >= a ? b - a + 1 : 1);
        } else if (!item.empty()) {
            words += per;
        }
        p = e + 1;
    }
    return words > 0 ? words : 1;
}

bool is_condition(const std::string& s) {
    static const char* codes[] = {"eq", "ne", "cs", "cc", "hs", "lo", "mi", "pl", "vs",
                                  "vc", "hi", "ls", "ge", "lt", "gt", "le", "al"};
    for (const char* c : codes) {
        if (s == c) {
            return true;
        }
    }
    return false;
}

bool starts(const std::string& s, const char* p) {
    return s.rfind(p, 0) == 0;
}

Cost cycle_cost(const char* disas) {
    // "ldr.w r3, [r2, #0xd88]": mnemonic, then operands.
    std::string text = disas != nullptr ? disas : "";
    size_t sp = text.find_first_of(" \t");
    std::string m = text.substr(0, sp);
    const std::string ops = sp == std::string::npos ? "" : text.substr(sp);
    const size_t dot = m.find('.');
    std::string base = m;
    std::string dtype;
    if (dot != std::string::npos) {
        base = m.substr(0, dot);
        dtype = m.substr(dot + 1);
    }
    if (dtype == "w" || dtype == "n") {
        dtype.clear();
    }
    Cost c{1, 0, 0};
    const auto cond_branch = [&](const std::string& b) {
        return b.size() == 3 && b[0] == 'b' && is_condition(b.substr(1));
    };
    if (base == "b" || cond_branch(base) || base == "bx" || base == "bl" || base == "blx" ||
        starts(base, "cbz") || starts(base, "cbnz")) {
        c.cycles = 1;
        c.branch = 1;
    } else if (starts(base, "tbb") || starts(base, "tbh")) {
        c.cycles = 2;
        c.branch = 1;
    } else if (base == "pop" || starts(base, "ldm")) {
        c.cycles = 1u + static_cast<uint32_t>(register_count(ops));
        c.pc_write = ops.find("pc") != std::string::npos ? 1 : 0;
    } else if (base == "push" || starts(base, "stm")) {
        c.cycles = 1u + static_cast<uint32_t>(register_count(ops));
    } else if (starts(base, "ldrd") || starts(base, "strd")) {
        c.cycles = 3;
    } else if (starts(base, "ldr")) {
        c.cycles = 2;
        c.pc_write = ops.find(" pc,") != std::string::npos ? 1 : 0;
    } else if (starts(base, "str")) {
        c.cycles = 2;
    } else if (starts(base, "sdiv") || starts(base, "udiv")) {
        c.cycles = 12;
    } else if (starts(base, "vdiv") || starts(base, "vsqrt")) {
        c.cycles = 14;
    } else if (starts(base, "vldr") || starts(base, "vstr")) {
        c.cycles = 2;
    } else if (starts(base, "vpush") || starts(base, "vpop") || starts(base, "vldm") ||
               starts(base, "vstm")) {
        c.cycles = 1u + static_cast<uint32_t>(register_count(ops));
    } else if (starts(base, "vmla") || starts(base, "vmls") || starts(base, "vfma") ||
               starts(base, "vfms") || starts(base, "vnmla") || starts(base, "vnmls")) {
        c.cycles = 3;
    } else if (starts(base, "dsb") || starts(base, "isb") || starts(base, "dmb")) {
        c.cycles = 3;
    } else if ((base == "mov" || base == "add") && ops.find(" pc,") == 0) {
        c.branch = 1;
        c.pc_write = 1;
    }
    return c;
}

// ---- Symbols ---------------------------------------------------------------------------------

std::map<std::string, uint64_t> read_symbols(const char* path) {
    std::map<std::string, uint64_t> syms;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return syms;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        char addr[64];
        char type[8];
        char name[400];
        if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3) {
            syms[name] = std::strtoull(addr, nullptr, 16) & ~1ull;
        }
    }
    std::fclose(f);
    return syms;
}

// ---- Accounting ------------------------------------------------------------------------------

struct Acc {
    uint64_t insns = 0;
    uint64_t zero = 0; // cycles, zero wait states
    uint64_t ws = 0;   // cycles, flash wait states
    void add(const Acc& o) {
        insns += o.insns;
        zero += o.zero;
        ws += o.ws;
    }
};

// One record: everything, the peripheral model's share of it, and the layer
// operations (calls from firmware code into the model).
struct Rec {
    Acc all;
    Acc model;
    uint32_t ops = 0;
};

enum Owner : uint8_t { O_FW, O_MODEL, O_BOARD, O_LIB };

enum Category { TICK, TICK_IRQ, BOARD, RX, TX, PASS, PASS_REPLY, PASS_SPAN, CATEGORY_COUNT };
const char* kCategoryName[CATEGORY_COUNT] = {"tick", "tick_irq", "board",      "rx",
                                             "tx",   "pass",     "pass_reply", "pass_span"};

constexpr int kPhases = 16;

// The functions a pass calls, for the breakdown of the passes.
const char* kPassFunctions[] = {
    "_Z12RealTimeUnitv",       "_Z11Common_Calcv",       "_Z15Status_observerv",
    "_Z14Drive_observerv",     "_Z11Mep_Trackerv",       "_Z21Service_Communicationv",
    "_Z18SerialBus_observerv", "_Z17Parameter_Loadingv", "_Z16Parameter_Savingv",
};
constexpr int kPassFunctionCount = sizeof(kPassFunctions) / sizeof(kPassFunctions[0]);
const char* kPassFunctionShort[kPassFunctionCount] = {
    "RealTimeUnit",       "Common_Calc",       "Status_observer",
    "Drive_observer",     "Mep_Tracker",       "Service_Communication",
    "SerialBus_observer", "Parameter_Loading", "Parameter_Saving",
};

enum Kind : uint8_t { K_THREAD, K_TICK, K_RX, K_TX, K_OTHER };

struct Frame {
    Kind kind;
    Acc total;
    Rec fw;
    bool in_fw;
    Owner owner; // who runs now (library code runs for its caller)
};

struct Insn {
    uint64_t pc;
    uint32_t size;
    Cost cost;
    // Roles of this address.
    int8_t vector_kind;   // -1, or the Kind an interrupt entered here has
    int8_t return_kind;   // -1, or the Kind whose exception return this is
    int8_t pass_function; // -1, or an index into kPassFunctions
    Owner owner;
    const std::string* function; // for the profile
    uint8_t tick_fw_begin, tick_fw_end, pass_begin, reply, reset, marker;
    uint8_t phase;
};

struct PassState {
    bool open = false;
    Rec rec;
    Acc fn[kPassFunctionCount + 1];
    int fn_current = kPassFunctionCount; // the pass's own code before the first call
    bool replied = false;
    uint64_t span_start = 0; // converter-time instructions counted at the pass's start
};

struct State {
    std::map<std::string, uint64_t> syms;
    std::string out_path;
    std::vector<Frame> stack;
    PassState pass;
    uint32_t phase = 0;
    // The previous instruction, for the taken-branch cost.
    uint64_t prev_next_pc = 0;
    bool prev_branch_penalty_due = false;
    bool prev_pc_write = false; // a load of pc: its target's fetch is not sequential
    bool prev_was_return = false;
    Acc* last[4] = {nullptr, nullptr, nullptr, nullptr};
    uint64_t all_insns = 0;
    uint64_t resets = 0;
    std::vector<Rec> records[CATEGORY_COUNT][kPhases];
    std::vector<std::pair<uint64_t, std::pair<uint64_t, Owner>>> owners; // start -> (end, owner)
    // Breakdown of the largest pass of each phase.
    Acc max_pass_fn[kPhases][kPassFunctionCount + 1];
    uint64_t max_pass_insns[kPhases] = {};
    uint64_t fn_max[kPassFunctionCount + 1] = {};
    uint64_t marker_base = 0;
    // Optional profile: instructions per function of the image, by context.
    bool profile = false;
    std::vector<std::pair<uint64_t, std::string>> functions; // sorted by address
    std::map<std::string, uint64_t> profile_counts[K_OTHER + 2];
    std::map<uint64_t, uint64_t> tick_pcs; // with the profile: executions per address in the tick
    // With the profile: the path of the tick being counted, and of the worst
    // tick so far (the largest estimate in the flash-wait-state model), so
    // that the worst case can be read instruction by instruction.
    std::vector<uint64_t> tick_path;
    std::vector<uint64_t> worst_tick_path;
    uint64_t worst_tick_ws = 0;
};

// Never destroyed: the emulator calls the report at its exit, after the
// plugin's static objects would have been torn down.
State& g = *new State;

void record(Category c, const Rec& r) {
    g.records[c][g.phase].push_back(r);
}
void record(Category c, const Acc& a) {
    Rec r;
    r.all = a;
    record(c, r);
}

void close_pass() {
    if (!g.pass.open) {
        return;
    }
    record(PASS, g.pass.rec);
    if (g.pass.replied) {
        record(PASS_REPLY, g.pass.rec);
    }
    Acc span;
    span.insns = g.all_insns - g.pass.span_start;
    record(PASS_SPAN, span);
    for (int k = 0; k <= kPassFunctionCount; ++k) {
        g.fn_max[k] = std::max(g.fn_max[k], g.pass.fn[k].insns);
    }
    if (g.pass.rec.all.insns > g.max_pass_insns[g.phase]) {
        g.max_pass_insns[g.phase] = g.pass.rec.all.insns;
        for (int k = 0; k <= kPassFunctionCount; ++k) {
            g.max_pass_fn[g.phase][k] = g.pass.fn[k];
        }
    }
}

void add_cost(uint64_t zero, uint64_t ws) {
    for (Acc* a : g.last) {
        if (a != nullptr) {
            a->zero += zero;
            a->ws += ws;
        }
    }
}

void on_insn(unsigned int, void* udata) {
    const Insn& in = *static_cast<const Insn*>(udata);
    ++g.all_insns;

    const bool entering = in.vector_kind >= 0;
    // The previous instruction's taken branch: the next instruction is not
    // the one after it, and no exception entry or return came between.
    const uint64_t fetch_ws = in.pc < kFlashEnd ? kWaitStates : 0u;
    if (g.prev_branch_penalty_due && !entering && !g.prev_was_return && in.pc != g.prev_next_pc) {
        add_cost(kRefill, kRefill + fetch_ws);
    }
    if (g.prev_pc_write && !entering && !g.prev_was_return) {
        add_cost(0, fetch_ws);
    }

    if (in.reset) {
        g.stack.assign(1, Frame{K_THREAD, {}, {}, false, O_FW});
        g.pass = PassState{};
        ++g.resets;
    }
    if (in.marker) {
        g.phase = in.phase;
    }
    if (entering) {
        g.stack.push_back(Frame{static_cast<Kind>(in.vector_kind), {}, {}, false, O_FW});
    }
    Frame& f = g.stack.back();
    const Owner before = f.owner;
    if (in.owner != O_LIB) {
        f.owner = in.owner;
    }
    const bool model = f.owner == O_MODEL;
    const bool layer_call = model && before == O_FW;
    for (Acc*& a : g.last) {
        a = nullptr;
    }
    g.last[0] = &f.total;
    if (f.kind == K_TICK) {
        if (in.tick_fw_begin) {
            f.in_fw = true;
            f.fw = Rec{};
            g.tick_path.clear();
        }
        if (in.tick_fw_end && f.in_fw) {
            f.in_fw = false;
            record(TICK, f.fw);
            const uint64_t estimate = f.fw.all.ws - f.fw.model.ws + kOpCycles * f.fw.ops;
            if (g.profile && estimate > g.worst_tick_ws) {
                g.worst_tick_ws = estimate;
                g.worst_tick_path.swap(g.tick_path);
            }
        }
        if (f.in_fw) {
            g.last[1] = &f.fw.all;
            if (model) {
                g.last[3] = &f.fw.model;
            }
            if (layer_call) {
                ++f.fw.ops;
            }
        }
    } else if (f.kind == K_THREAD) {
        if (in.pass_begin) {
            close_pass();
            g.pass = PassState{};
            g.pass.open = true;
            g.pass.span_start = g.all_insns - 1;
        }
        if (g.pass.open) {
            if (in.pass_function >= 0) {
                g.pass.fn_current = in.pass_function;
            }
            if (in.reply) {
                g.pass.replied = true;
            }
            g.last[1] = &g.pass.rec.all;
            g.last[2] = &g.pass.fn[g.pass.fn_current];
            if (model) {
                g.last[3] = &g.pass.rec.model;
            }
            if (layer_call) {
                ++g.pass.rec.ops;
            }
        }
    }
    for (Acc* a : g.last) {
        if (a != nullptr) {
            a->insns += 1;
        }
    }
    if (g.profile && in.function != nullptr) {
        const int ctx = f.kind == K_TICK ? (f.in_fw ? K_OTHER + 1 : K_TICK) : f.kind;
        ++g.profile_counts[ctx][*in.function];
        if (f.kind == K_TICK && f.in_fw) {
            ++g.tick_pcs[in.pc];
            g.tick_path.push_back(in.pc);
        }
    }
    add_cost(in.cost.cycles + (in.cost.pc_write ? kRefill : 0u),
             in.cost.cycles + (in.cost.pc_write ? kRefill : 0u));

    g.prev_next_pc = in.pc + in.size;
    g.prev_branch_penalty_due = in.cost.branch != 0;
    g.prev_pc_write = in.cost.pc_write != 0;
    g.prev_was_return = false;

    if (in.return_kind >= 0 && g.stack.size() > 1 && g.stack.back().kind == in.return_kind) {
        const Frame done = g.stack.back();
        g.stack.pop_back();
        switch (done.kind) {
        case K_TICK: {
            record(TICK_IRQ, done.total);
            Acc board = done.total;
            board.insns -= std::min(board.insns, done.fw.all.insns);
            board.zero -= std::min(board.zero, done.fw.all.zero);
            board.ws -= std::min(board.ws, done.fw.all.ws);
            record(BOARD, board);
            break;
        }
        case K_RX:
            record(RX, done.total);
            break;
        case K_TX:
            record(TX, done.total);
            break;
        default:
            break;
        }
        g.prev_was_return = true;
        for (Acc*& a : g.last) {
            a = nullptr;
        }
    }
}

// Data reads from flash (constant tables) pay the wait states in model "ws".
void on_mem(unsigned int, qemu_plugin_meminfo_t info, uint64_t vaddr, void*) {
    if (!qemu_plugin_mem_is_store(info) && vaddr < kFlashEnd) {
        add_cost(0, kWaitStates);
    }
}

Owner owner_of(uint64_t pc) {
    auto it =
        std::upper_bound(g.owners.begin(), g.owners.end(), pc,
                         [](uint64_t a, const std::pair<uint64_t, std::pair<uint64_t, Owner>>& e) {
                             return a < e.first;
                         });
    if (it == g.owners.begin()) {
        return O_FW;
    }
    --it;
    return pc < it->second.first ? it->second.second : O_FW;
}

// The link map's input sections of code: "" .text.NAME" then address, size and
// object, on the same line or the next.
void read_map(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return;
    }
    char line[1024];
    bool started = false;
    bool pending = false;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (!started) {
            started = std::strstr(line, "Linker script and memory map") != nullptr;
            continue;
        }
        const bool text = std::strncmp(line, " .text", 6) == 0;
        char name[512];
        unsigned long long addr = 0;
        unsigned long long size = 0;
        char object[512];
        bool have = false;
        if (text) {
            have = std::sscanf(line, " %511s 0x%llx 0x%llx %511s", name, &addr, &size, object) == 4;
            pending = !have;
        } else if (pending) {
            have = std::sscanf(line, " 0x%llx 0x%llx %511s", &addr, &size, object) == 3;
            pending = false;
        }
        if (!have || size == 0u) {
            continue;
        }
        const std::string o = object;
        Owner owner = O_FW;
        if (o.find("Korvel_hw_model") != std::string::npos ||
            o.find("Korvel_mcu_model") != std::string::npos ||
            o.find("Korvel_mcu_regs") != std::string::npos) {
            owner = O_MODEL;
        } else if (o.find("Korvel_emu_board") != std::string::npos) {
            owner = O_BOARD;
        } else if (o.find("/lib") != std::string::npos && o.find(".a(") != std::string::npos &&
                   o.find("libkorvel") == std::string::npos) {
            owner = O_LIB;
        }
        g.owners.push_back({addr & ~1ull, {(addr & ~1ull) + size, owner}});
    }
    std::fclose(f);
    std::sort(g.owners.begin(), g.owners.end());
}

uint64_t sym(const char* name) {
    auto it = g.syms.find(name);
    return it == g.syms.end() ? ~0ull : it->second;
}

void on_translate(qemu_plugin_id_t, struct qemu_plugin_tb* tb) {
    const size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < n; ++i) {
        struct qemu_plugin_insn* qi = qemu_plugin_tb_get_insn(tb, i);
        auto* in = new Insn{};
        in->pc = qemu_plugin_insn_vaddr(qi);
        in->size = static_cast<uint32_t>(qemu_plugin_insn_size(qi));
        char* dis = qemu_plugin_insn_disas(qi);
        in->cost = cycle_cost(dis);
        std::free(dis);
        in->vector_kind = -1;
        in->function = nullptr;
        in->owner = owner_of(in->pc);
        // The model's platform hooks are defined with the board support but
        // belong to the model's operations.
        if (in->pc == sym("_Z17McuPlatform_Pointt") ||
            in->pc == sym("_Z24McuPlatform_FlashWrittenv")) {
            in->owner = O_MODEL;
        }
        if (g.profile) {
            auto it = std::upper_bound(
                g.functions.begin(), g.functions.end(), in->pc,
                [](uint64_t a, const std::pair<uint64_t, std::string>& e) { return a < e.first; });
            if (it != g.functions.begin()) {
                in->function = &std::prev(it)->second;
            }
        }
        in->return_kind = -1;
        in->pass_function = -1;
        const uint64_t pc = in->pc;
        if (pc == sym("Board_SysTick")) {
            in->vector_kind = K_TICK;
        } else if (pc == sym("Board_UartRx")) {
            in->vector_kind = K_RX;
        } else if (pc == sym("Board_UartTx")) {
            in->vector_kind = K_TX;
        } else if (pc == sym("Default_Handler")) {
            in->vector_kind = K_OTHER;
        }
        if (pc == sym("Board_SysTickReturn")) {
            in->return_kind = K_TICK;
        } else if (pc == sym("Board_UartRxReturn")) {
            in->return_kind = K_RX;
        } else if (pc == sym("Board_UartTxReturn")) {
            in->return_kind = K_TX;
        }
        in->tick_fw_begin = pc == sym("SysTick_Handler");
        in->tick_fw_end = pc == sym("Board_SysTickDone");
        in->pass_begin = pc == sym("_Z11Korvel_Passv");
        in->reply = pc == sym("_Z12SC_send_datallll");
        in->reset = pc == sym("Reset_Handler");
        for (int k = 0; k < kPassFunctionCount; ++k) {
            if (pc == sym(kPassFunctions[k])) {
                in->pass_function = static_cast<int8_t>(k);
            }
        }
        if (g.marker_base != ~0ull && pc >= g.marker_base && pc < g.marker_base + 64u) {
            in->marker = 1;
            in->phase = static_cast<uint8_t>((pc - g.marker_base) / 4u);
        }
        qemu_plugin_register_vcpu_insn_exec_cb(qi, on_insn, QEMU_PLUGIN_CB_NO_REGS, in);
        qemu_plugin_register_vcpu_mem_cb(qi, on_mem, QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_MEM_R,
                                         nullptr);
    }
}

uint64_t median_of(std::vector<uint64_t>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void write_report(qemu_plugin_id_t, void*) {
    // A pass still open when the emulator stops is cut short: not recorded.
    FILE* f = std::fopen(g.out_path.c_str(), "w");
    if (f == nullptr) {
        return;
    }
    std::fprintf(f, "# korvel instruction counts\n"
                    "# record: category phase n, then min median max mean of: insns (all), own "
                    "(insns without the peripheral model), ops (layer operations), own cycles "
                    "(zero wait states), own cycles (flash wait states)\n");
    std::fprintf(f, "total_insns %" PRIu64 "\nresets %" PRIu64 "\n", g.all_insns, g.resets);
    for (int c = 0; c < CATEGORY_COUNT; ++c) {
        for (int p = -1; p < kPhases; ++p) {
            std::vector<uint64_t> col[5];
            for (int q = 0; q < kPhases; ++q) {
                if (p >= 0 && q != p) {
                    continue;
                }
                for (const Rec& r : g.records[c][q]) {
                    col[0].push_back(r.all.insns);
                    col[1].push_back(r.all.insns - r.model.insns);
                    col[2].push_back(r.ops);
                    col[3].push_back(r.all.zero - r.model.zero);
                    col[4].push_back(r.all.ws - r.model.ws);
                }
            }
            if (col[0].empty()) {
                continue;
            }
            std::fprintf(f, "record %s %s %zu", kCategoryName[c],
                         p < 0 ? "all" : std::to_string(p).c_str(), col[0].size());
            for (auto& v : col) {
                uint64_t sum = 0;
                for (uint64_t x : v) {
                    sum += x;
                }
                const uint64_t lo = *std::min_element(v.begin(), v.end());
                const uint64_t hi = *std::max_element(v.begin(), v.end());
                std::fprintf(f, "  %" PRIu64 " %" PRIu64 " %" PRIu64 " %.1f", lo, median_of(v), hi,
                             static_cast<double>(sum) / static_cast<double>(v.size()));
            }
            std::fprintf(f, "\n");
        }
    }
    for (int k = 0; k <= kPassFunctionCount; ++k) {
        std::fprintf(f, "pass_function_max %s %" PRIu64 "\n",
                     k < kPassFunctionCount ? kPassFunctionShort[k] : "Korvel_Pass", g.fn_max[k]);
    }
    for (int p = 0; p < kPhases; ++p) {
        if (g.max_pass_insns[p] == 0u) {
            continue;
        }
        for (int k = 0; k <= kPassFunctionCount; ++k) {
            const Acc& a = g.max_pass_fn[p][k];
            if (a.insns == 0u) {
                continue;
            }
            std::fprintf(f, "largest_pass %d %s %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", p,
                         k < kPassFunctionCount ? kPassFunctionShort[k] : "Korvel_Pass", a.insns,
                         a.zero, a.ws);
        }
    }
    // The estimate per tick and per pass: own cycles plus the calls into the
    // model at kOpCycles, each record on its own (the worst tick is the one
    // whose sum is largest, not the sum of the largest parts).
    uint64_t worst[2][2] = {}; // tick, pass; zero-ws, flash-ws
    for (int w = 0; w < 2; ++w) {
        for (const auto& phase_records : g.records[w == 0 ? TICK : PASS]) {
            for (const Rec& r : phase_records) {
                const uint64_t ops = kOpCycles * r.ops;
                worst[w][0] = std::max(worst[w][0], r.all.zero - r.model.zero + ops);
                worst[w][1] = std::max(worst[w][1], r.all.ws - r.model.ws + ops);
            }
        }
    }
    if (g.profile) {
        const char* ctx_name[] = {"thread", "board", "rx", "tx", "other", "tick"};
        for (int c = 0; c <= K_OTHER + 1; ++c) {
            std::vector<std::pair<uint64_t, std::string>> v;
            for (const auto& [name, n] : g.profile_counts[c]) {
                v.emplace_back(n, name);
            }
            std::sort(v.rbegin(), v.rend());
            for (size_t i = 0; i < v.size() && i < 40u; ++i) {
                std::fprintf(f, "profile %s %s %" PRIu64 "\n", ctx_name[c], v[i].second.c_str(),
                             v[i].first);
            }
        }
        for (const auto& [pc, n] : g.tick_pcs) {
            std::fprintf(f, "tick_pc 0x%" PRIx64 " %" PRIu64 "\n", pc, n);
        }
        std::fprintf(f, "worst_tick %" PRIu64 " cycles\n", g.worst_tick_ws);
        for (const uint64_t pc : g.worst_tick_path) {
            std::fprintf(f, "worst_tick_pc 0x%" PRIx64 "\n", pc);
        }
    }
    std::fprintf(f, "worst, zero wait states: tick %" PRIu64 " cycles, pass %" PRIu64 " cycles\n",
                 worst[0][0], worst[1][0]);
    std::fprintf(f, "worst tick %" PRIu64 " cycles, worst pass %" PRIu64 " cycles\n", worst[0][1],
                 worst[1][1]);
    std::fclose(f);
}

} // namespace

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t*, int argc,
                                           char** argv) {
    const char* syms_path = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "syms=", 5) == 0) {
            syms_path = argv[i] + 5;
        } else if (std::strncmp(argv[i], "out=", 4) == 0) {
            g.out_path = argv[i] + 4;
        } else if (std::strncmp(argv[i], "map=", 4) == 0) {
            read_map(argv[i] + 4);
        } else if (std::strcmp(argv[i], "profile=on") == 0) {
            g.profile = true;
        }
    }
    if (syms_path == nullptr || g.out_path.empty()) {
        std::fprintf(stderr, "korvel_insn_count: needs syms=FILE and out=FILE\n");
        return -1;
    }
    g.syms = read_symbols(syms_path);
    for (const char* needed :
         {"Board_SysTick", "Board_SysTickDone", "Board_SysTickReturn", "SysTick_Handler",
          "Board_UartRx", "Board_UartRxReturn", "Board_UartTx", "Board_UartTxReturn",
          "_Z11Korvel_Passv", "Reset_Handler"}) {
        if (g.syms.count(needed) == 0u) {
            std::fprintf(stderr, "korvel_insn_count: symbol %s missing\n", needed);
            return -1;
        }
    }
    g.marker_base = sym("Emu_Marker");
    for (const auto& [name, addr] : g.syms) {
        g.functions.emplace_back(addr, name);
    }
    std::sort(g.functions.begin(), g.functions.end());
    if (g.owners.empty()) {
        std::fprintf(stderr, "korvel_insn_count: needs map=FILE (the image's link map)\n");
        return -1;
    }
    g.stack.assign(1, Frame{K_THREAD, {}, {}, false, O_FW});
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, write_report, nullptr);
    return 0;
}
