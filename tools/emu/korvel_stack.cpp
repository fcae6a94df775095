// Worst-case stack depths of a Cortex-M4 image, from its code.
//
//   korvel_stack IMAGE.elf [SU_DIR]
//
// Reads the disassembly (arm-none-eabi-objdump -d): each function's frame is
// what its instructions take off the stack pointer (push, stmdb sp!, vpush,
// sub sp), summed over the whole function, which is exact for the compiler's
// single prologue and an upper bound where it pushes on separate paths; its
// calls are bl and tail-call branches to other functions. The depth of a
// function is its frame plus its deepest callee; recursion and indirect calls
// are reported, since they have no bound here. This covers the libraries
// (soft-float, libm), which have no .su files. A call between code in RAM
// and code in flash goes through the linker's long-branch veneer (a stub that
// loads pc from the word after it, or builds the address in ip): the veneer
// takes no stack, and its target is read from that word, so the depth goes on
// through it into the called function. A call that loads the address itself
// (the tick's calls from RAM into flash, marked as far calls) is an "ldr rN,
// [pc, #..]" of a literal and a "blx rN": every function whose address lies
// in the caller's literals counts as a callee of each such call, which can
// only overstate the depth; a blx whose register no literal of the caller
// loaded stays an indirect call without bound. With SU_DIR (a folder of the
// compiler's -fstack-usage files, searched recursively) every frame found both
// ways is compared.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct Function {
    int frame = 0;
    std::set<std::string> calls;
    bool indirect = false;
    // A linker veneer: the address it jumps to (0 until found).
    bool veneer = false;
    unsigned long target = 0;
    unsigned long movw = 0; // the movw/movt form's halves
    bool loads_pc = false;  // the ldr pc form: the next word is the target
    // Far calls: registers loaded from the literal pool, the addresses of
    // those literals, and whether a blx used a register loaded otherwise.
    std::set<std::string> literal_registers;
    std::set<unsigned long> literals;
    bool far_call = false;
};

// Every word of the literal pools, by address, for the far calls.
std::map<unsigned long, unsigned long> g_words;

std::map<std::string, Function> g_functions;
// Function start addresses (Thumb bit clear) to names, for the veneers.
std::map<unsigned long, std::string> g_by_address;

bool ends_with(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The immediate of "movw ip, #5678" (objdump prints it in decimal, with the
// hexadecimal form in a comment).
unsigned long immediate(const std::string& ins) {
    const size_t hash = ins.find('#');
    return hash == std::string::npos ? 0ul : std::strtoul(ins.c_str() + hash + 1, nullptr, 0);
}

// A veneer's own instructions: its target, from the literal after an
// "ldr.w pc, [pc]" or from a "movw ip / movt ip / bx ip" sequence.
void read_veneer(Function& f, const std::string& mnem, const std::string& ins) {
    if ((mnem == "ldr.w" || mnem == "ldr") && ins.find(" pc, [pc") != std::string::npos) {
        f.loads_pc = true;
    } else if (mnem == ".word" && f.loads_pc && f.target == 0u) {
        f.target = std::strtoul(ins.c_str() + 5, nullptr, 0) & ~1ul;
    } else if (mnem == "movw" && ins.find(" ip,") != std::string::npos) {
        f.movw = immediate(ins);
    } else if (mnem == "movt" && ins.find(" ip,") != std::string::npos) {
        f.target = ((immediate(ins) << 16) | f.movw) & ~1ul;
    }
}

// A far call's callees: the functions whose addresses are among the literals
// the caller loads into a register.
void resolve_far_calls() {
    for (auto& [name, f] : g_functions) {
        if (!f.far_call) {
            continue;
        }
        for (const unsigned long at : f.literals) {
            const auto word = g_words.find(at);
            if (word == g_words.end() || (word->second & 1ul) == 0u) {
                continue; // data, not a Thumb function address
            }
            const auto callee = g_by_address.find(word->second & ~1ul);
            if (callee != g_by_address.end()) {
                f.calls.insert(callee->second);
            }
        }
    }
}

// Every veneer's call is its target function.
void resolve_veneers() {
    for (auto& [name, f] : g_functions) {
        if (!f.veneer) {
            continue;
        }
        const auto it = g_by_address.find(f.target);
        if (f.target != 0u && it != g_by_address.end()) {
            f.calls.insert(it->second);
            f.indirect = false;
        } else {
            // A stub whose target is not known has no bound.
            f.indirect = true;
        }
    }
}

int register_words(const std::string& line) {
    const size_t open = line.find('{');
    const size_t close = line.find('}');
    if (open == std::string::npos || close == std::string::npos) {
        return 0;
    }
    const std::string list = line.substr(open + 1, close - open - 1);
    int words = 0;
    size_t p = 0;
    while (p <= list.size()) {
        size_t e = list.find(',', p);
        if (e == std::string::npos) {
            e = list.size();
        }
        std::string item = list.substr(p, e - p);
        item.erase(0, item.find_first_not_of(' '));
        if (!item.empty()) {
            const int per = item[0] == 'd' ? 2 : 1;
            const size_t dash = item.find('-');
            if (dash != std::string::npos) {
                const int a = std::atoi(item.c_str() + 1);
                const int b = std::atoi(item.c_str() + dash + 2);
                words += per * (b - a + 1);
            } else {
                words += per;
            }
        }
        p = e + 1;
    }
    return words;
}

// "sub sp, #84" / "sub.w sp, sp, #1024" / "subw sp, sp, #1200"
int sp_subtract(const std::string& ins) {
    if (ins.rfind("sub", 0) != 0 || ins.find(" sp,") == std::string::npos) {
        return 0;
    }
    const size_t comma = ins.find(',');
    const std::string rest = ins.substr(comma + 1);
    const size_t hash = rest.find('#');
    if (hash == std::string::npos) {
        return 0;
    }
    // Only when sp is the destination and the source (or the only operand).
    const std::string dest = ins.substr(ins.find_first_of(" \t"), comma - ins.find_first_of(" \t"));
    if (dest.find("sp") == std::string::npos) {
        return 0;
    }
    return static_cast<int>(std::strtol(rest.c_str() + hash + 1, nullptr, 0));
}

void read_disassembly(const std::string& image) {
    const std::string cmd = "arm-none-eabi-objdump -d --no-show-raw-insn '" + image + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        std::fprintf(stderr, "korvel_stack: cannot run arm-none-eabi-objdump\n");
        std::exit(2);
    }
    char buf[1024];
    Function* f = nullptr;
    std::string name;
    while (std::fgets(buf, sizeof(buf), p) != nullptr) {
        std::string line = buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        // "000018ec <SysTick_Handler>:"
        const size_t lt = line.find(" <");
        if (lt != std::string::npos && line.size() > 2 &&
            line.compare(line.size() - 2, 2, ">:") == 0 && line[0] != ' ') {
            name = line.substr(lt + 2, line.size() - lt - 4);
            f = &g_functions[name];
            f->veneer = ends_with(name, "_veneer");
            g_by_address[std::strtoul(line.c_str(), nullptr, 16)] = name;
            continue;
        }
        if (f == nullptr) {
            continue;
        }
        // "    18ec:\tstmdb\tsp!, {r4, ...}"
        const size_t tab = line.find(":\t");
        if (tab == std::string::npos) {
            continue;
        }
        std::string ins = line.substr(tab + 2);
        for (char& c : ins) {
            if (c == '\t') {
                c = ' ';
            }
        }
        const std::string mnem = ins.substr(0, ins.find(' '));
        if (mnem == ".word") {
            g_words[std::strtoul(line.c_str(), nullptr, 16)] =
                std::strtoul(ins.c_str() + 5, nullptr, 0);
        }
        // "ldr r3, [pc, #720] @ (20001260 <SysTick_Handler+0x1260>)"
        if ((mnem == "ldr" || mnem == "ldr.w") && ins.find(", [pc, #") != std::string::npos) {
            const size_t at = ins.find("@ (");
            if (at != std::string::npos) {
                f->literal_registers.insert(
                    ins.substr(mnem.size() + 1, ins.find(',') - mnem.size() - 1));
                f->literals.insert(std::strtoul(ins.c_str() + at + 3, nullptr, 16));
            }
        }
        if (f->veneer) {
            read_veneer(*f, mnem, ins);
            continue;
        }
        if (mnem == "push" || mnem == "push.w" || mnem == "vpush" ||
            ((mnem == "stmdb" || mnem == "stmdb.w" || mnem == "vstmdb") &&
             ins.find("sp!") != std::string::npos)) {
            f->frame += 4 * register_words(ins);
        } else if (const int n = sp_subtract(ins); n > 0) {
            f->frame += n;
        }
        // Calls: "bl 3ed0 <_Z10Hw_ReadAdcl>"; tail calls: "b.w 1234 <name>".
        const size_t target = ins.find(" <");
        const bool call = mnem == "bl" || mnem == "blx";
        const bool branch = mnem == "b" || mnem == "b.w" || mnem == "b.n";
        if ((call || branch) && target != std::string::npos) {
            const std::string t = ins.substr(target + 2, ins.find('>', target) - target - 2);
            if (t.find('+') == std::string::npos && t != name) {
                f->calls.insert(t);
            }
        } else if (mnem == "blx" && target == std::string::npos &&
                   f->literal_registers.count(ins.substr(4)) != 0u) {
            f->far_call = true;
        } else if ((mnem == "blx" || (mnem == "bx" && ins.find(" lr") == std::string::npos)) &&
                   target == std::string::npos) {
            f->indirect = true;
        }
    }
    pclose(p);
    resolve_veneers();
    resolve_far_calls();
}

struct Depth {
    int bytes = 0;
    std::vector<std::string> path;
    bool unbounded = false;
};

std::map<std::string, Depth> g_memo;

Depth depth(const std::string& name, std::set<std::string>& active) {
    if (auto it = g_memo.find(name); it != g_memo.end()) {
        return it->second;
    }
    Depth d;
    auto it = g_functions.find(name);
    if (it == g_functions.end()) {
        d.path = {name + " (unknown)"};
        d.unbounded = true;
        return d;
    }
    if (active.count(name) != 0u) {
        d.path = {name + " (recursion)"};
        d.unbounded = true;
        return d;
    }
    active.insert(name);
    Depth best;
    for (const std::string& c : it->second.calls) {
        const Depth cd = depth(c, active);
        if (cd.bytes > best.bytes || best.path.empty()) {
            best = cd;
        }
        best.unbounded = best.unbounded || cd.unbounded;
    }
    active.erase(name);
    d.bytes = it->second.frame + best.bytes;
    d.path.push_back(name + " " + std::to_string(it->second.frame));
    d.path.insert(d.path.end(), best.path.begin(), best.path.end());
    d.unbounded = best.unbounded || it->second.indirect;
    if (it->second.indirect) {
        d.path.front() += " (+ indirect call)";
    }
    g_memo[name] = d;
    return d;
}

void find_su(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") {
            continue;
        }
        const std::string path = dir + "/" + n;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            find_su(path, out);
        } else if (n.size() > 3 && n.compare(n.size() - 3, 3, ".su") == 0) {
            out.push_back(path);
        }
    }
    closedir(d);
}

// The function's plain name: "void Common_Calc()" -> "Common_Calc",
// "int32_t {anonymous}::clamp(int64_t, ...)" -> "clamp".
std::string base_name(const std::string& s) {
    const size_t paren = s.find('(');
    std::string head = s.substr(0, paren);
    const size_t space = head.find_last_of(' ');
    if (space != std::string::npos) {
        head = head.substr(space + 1);
    }
    const size_t colons = head.rfind("::");
    if (colons != std::string::npos) {
        head = head.substr(colons + 2);
    }
    return head;
}

void compare_su(const std::string& dir, const std::string& image) {
    std::vector<std::string> files;
    find_su(dir, files);
    // Demangled names of the image's functions, by plain name.
    std::map<std::string, std::vector<std::string>> by_base;
    const std::string cmd = "arm-none-eabi-nm --defined-only '" + image + "' | cut -d' ' -f3";
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> mangled;
    char buf[1024];
    while (p != nullptr && std::fgets(buf, sizeof(buf), p) != nullptr) {
        std::string s = buf;
        s.erase(s.find_last_not_of("\n") + 1);
        mangled.push_back(s);
    }
    if (p != nullptr) {
        pclose(p);
    }
    // One c++filt run for all names.
    const std::string list = "/tmp/korvel_stack_names.txt";
    if (FILE* f = std::fopen(list.c_str(), "w")) {
        for (const std::string& m : mangled) {
            std::fprintf(f, "%s\n", m.c_str());
        }
        std::fclose(f);
    }
    FILE* q = popen(("arm-none-eabi-c++filt < " + list).c_str(), "r");
    size_t i = 0;
    while (q != nullptr && std::fgets(buf, sizeof(buf), q) != nullptr && i < mangled.size()) {
        std::string s = buf;
        s.erase(s.find_last_not_of("\n") + 1);
        by_base[base_name(s)].push_back(mangled[i++]);
    }
    if (q != nullptr) {
        pclose(q);
    }
    std::remove(list.c_str());
    int same = 0;
    int differ = 0;
    int unmatched = 0;
    for (const std::string& file : files) {
        FILE* f = std::fopen(file.c_str(), "r");
        while (f != nullptr && std::fgets(buf, sizeof(buf), f) != nullptr) {
            // "/path/file.cpp:227:17:void SysTick_Handler()\t120\tstatic"
            std::string line = buf;
            const size_t t1 = line.find('\t');
            if (t1 == std::string::npos) {
                continue;
            }
            std::string where = line.substr(0, t1);
            const int bytes = std::atoi(line.c_str() + t1 + 1);
            // Skip "path:line:col:".
            size_t colon = 0;
            for (int k = 0; k < 3 && colon != std::string::npos; ++k) {
                colon = where.find(':', colon + 1);
            }
            const std::string sig = colon == std::string::npos ? where : where.substr(colon + 1);
            const auto it = by_base.find(base_name(sig));
            if (it == by_base.end() || it->second.size() != 1u ||
                g_functions.count(it->second[0]) == 0u) {
                ++unmatched; // inlined away, or an ambiguous name
                continue;
            }
            const int frame = g_functions[it->second[0]].frame;
            if (frame == bytes) {
                ++same;
            } else {
                ++differ;
                std::printf("  frame differs: %s: .su %d, code %d\n", sig.c_str(), bytes, frame);
            }
        }
        if (f != nullptr) {
            std::fclose(f);
        }
    }
    std::printf("compiler's stack usage: %d functions agree with the code, %d differ, %d not "
                "compared (inlined or ambiguous names)\n",
                same, differ, unmatched);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: korvel_stack IMAGE.elf [SU_DIR]\n");
        return 2;
    }
    const std::string image = argv[1];
    read_disassembly(image);
    if (g_functions.empty()) {
        std::fprintf(stderr, "korvel_stack: no code in %s\n", image.c_str());
        return 2;
    }
    const char* roots[] = {
        "SysTick_Handler",  "Board_SysTick",     "Board_UartRx", "Board_UartTx",
        "_Z11Korvel_Passv", "_Z12Korvel_Startv", "main",         "Reset_Handler"};
    for (const char* r : roots) {
        if (g_functions.count(r) == 0u) {
            continue;
        }
        std::set<std::string> active;
        const Depth d = depth(r, active);
        std::printf("%-22s %6d bytes%s\n", r, d.bytes,
                    d.unbounded ? "  (NOT BOUNDED, see path)" : "");
        std::printf("    path:");
        for (const std::string& s : d.path) {
            std::printf(" > %s", s.c_str());
        }
        std::printf("\n");
    }
    if (argc > 2) {
        compare_su(argv[2], image);
    }
    return 0;
}
