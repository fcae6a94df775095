// The bench line's commands (docs/emulator.md, "Running it"), carried out on
// the host's board and on the image's RAM: one line in, one line out.
#include "korvel_board_host.h"

#include "hw/Korvel_hw.h"
#include "hw/model/Korvel_mcu_model.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace emu {

namespace {

// stats_line() divides by this, so clock_us counts whole microseconds: 60 cycles show as 2.
constexpr uint64_t kBoardCyclesPerUs = 25; // the board clock, 25 MHz

// Runs of blanks yield no empty words, so the caller can tell commands apart by word count. A
// carriage return counts as a blank; a line of blanks alone gives an empty list.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::string w;
    for (const char c : line) {
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!w.empty()) {
                words.push_back(w);
                w.clear();
            }
        } else {
            w += c;
        }
    }
    // The last word has no blank behind it to push it.
    if (!w.empty()) {
        words.push_back(w);
    }
    return words;
}

// A decimal or 0x-hexadecimal integer, optionally negative, of at most 32
// bits' magnitude.
bool number(const std::string& s, int64_t& v) {
    size_t k = 0;
    const bool negative = !s.empty() && s[0] == '-';
    k = negative ? 1 : 0;
    // Refuses both the empty string and a lone minus sign.
    if (k == s.size()) {
        return false;
    }
    int64_t x = 0;
    // Asks for at least one digit after the prefix: a bare "0x" goes to the decimal branch and
    // fails there at the x.
    if (s.size() - k > 2 && s[k] == '0' && (s[k + 1] == 'x' || s[k + 1] == 'X')) {
        for (k += 2; k < s.size(); ++k) {
            const char c = s[k];
            int d = 0;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                return false;
            }
            x = x * 16 + d;
            // Tested after each digit, so x stays far below the 64-bit limit however long the word
            // is.
            if (x > 0xFFFFFFFFll) {
                return false;
            }
        }
    } else {
        for (; k < s.size(); ++k) {
            const char c = s[k];
            if (c < '0' || c > '9') {
                return false;
            }
            x = x * 10 + (c - '0');
            if (x > 0xFFFFFFFFll) {
                return false;
            }
        }
    }
    // v is written only on success; a refused word leaves the caller's value as it was.
    v = negative ? -x : x;
    return true;
}

} // namespace

void BoardHost::bench_line(BoardLink& l) {
    // The length is bounded by the buffer, so a line that fills it without a terminator is still
    // read within it.
    const std::string line(l.line, strnlen(l.line, kBenchLineSize));
    const std::string reply = bench_command(line, l) + "\n";
    for (const char c : reply) {
        // One slot of the ring stays free, so a write never brings the head onto the tail, which
        // would make a full ring look like an empty one. When no room is left, the rest of the
        // reply is dropped, its newline included.
        const uint32_t next = (l.out_head + 1u) % kBenchOutSize;
        if (next == l.out_tail % kBenchOutSize) {
            break;
        }
        l.out[l.out_head % kBenchOutSize] = c;
        l.out_head = next;
    }
}

// Each command is matched by its first word and its exact word count. A bad number or a value out
// of range fails the same condition, so it falls through to the last return and changes nothing on
// the board.
std::string BoardHost::bench_command(const std::string& line, BoardLink& l) {
    const std::vector<std::string> w = split(line);
    const size_t n = w.size();
    // carry_out() answers NoBoot until the first boot, so the board exists here.
    glue::Bench& bench = board_->bench();
    int64_t v = 0;
    // Leaves its result in v, so each condition must call num() before it tests v; the && order
    // ensures that.
    const auto num = [&](size_t i) { return i < n && number(w[i], v); };
    ++stats_.bench_commands;
    if (n == 0) {
        return "error empty";
    }
    if (w[0] == "stats" && n == 1) {
        return stats_line();
    }
    if (w[0] == "load" && n == 2 && w[1] == "open") {
        bench.load = plant::Load{plant::LoadKind::Open, 0.0, {}};
        return "ok";
    }
    // Zero ohm is refused, while a zero current is accepted below. "load r 10800" restores the
    // 10.8 ohm of power-on.
    if (w[0] == "load" && n == 3 && w[1] == "r" && num(2) && v > 0) {
        // Milliohm.
        bench.load = plant::Load{plant::LoadKind::Resistive, static_cast<double>(v) * 1e-3, {}};
        return "ok";
    }
    if (w[0] == "load" && n == 3 && w[1] == "i" && num(2) && v >= 0) {
        // Milliampere.
        bench.load =
            plant::Load{plant::LoadKind::ConstantCurrent, static_cast<double>(v) * 1e-3, {}};
        return "ok";
    }
    if (w[0] == "u1" && n == 2 && num(1) && v >= 0) {
        bench.u1_v = static_cast<double>(v) * 0.1; // 0.1 V, as the converter counts it
        return "ok";
    }
    if (w[0] == "u2" && n == 2 && num(1) && v >= 0) {
        // The output capacitor charged (or discharged) to this voltage, mV:
        // the converter's inputs show it at once.
        std::memcpy(static_cast<void*>(&Mcu), guest_mcu_, sizeof(McuModel));
        // The model was copied in first because the copy back replaces the image's whole model,
        // not just the inputs that refresh() changes.
        board_->plant().set_output_voltage(static_cast<double>(v) * 1e-3);
        board_->refresh();
        std::memcpy(static_cast<void*>(guest_mcu_), &Mcu, sizeof(McuModel));
        return "ok";
    }
    if (w[0] == "ambient" && n == 2 && num(1)) {
        bench.ambient_c = static_cast<double>(v);
        return "ok";
    }
    if (w[0] == "glitch" && n == 2 && num(1) && (v == 1 || v == 2)) {
        // Only arms the spike: after_tick() applies it after the next step and clears it. A second
        // command before then replaces the first, and a boot discards it.
        boot_.glitch_stage = static_cast<uint32_t>(v);
        return "ok";
    }
    if (w[0] == "phase" && n == 2 && num(1) && v >= 0 && v < 16) {
        // Marked by the hooks, where the instruction counter sees it.
        l.phase = static_cast<uint32_t>(v) + 1u;
        return "ok";
    }
    if (w[0] == "table" && n == 17) {
        uint32_t words[16];
        for (size_t i = 0; i < 16; ++i) {
            // number() already caps the upper end at 0xFFFFFFFF; this adds the lower end of a
            // signed 32-bit word. A negative entry is stored in two's complement, -1 as
            // 0xFFFFFFFF.
            if (!num(i + 1) || v < -2147483648ll) {
                return "error table needs 16 numbers";
            }
            words[i] = static_cast<uint32_t>(v);
        }
        // Reached only when all 16 words have parsed, so a bad entry leaves the flash page
        // untouched.
        program_table(words);
        return "ok";
    }
    return "error unknown command";
}

// A good parameter page from the 16 settings words: words 16 to 29 are 0,
// word 30 the sum of words 0 to 29 and word 31 its complement; the rest of
// the page stays erased.
void BoardHost::program_table(const uint32_t (&words)[16]) {
    McuFlash& flash = *at<McuFlash>(syms_.flash);
    uint32_t sum = 0;
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        flash.page[i] = 0xFFFFFFFFu;
    }
    for (int i = 0; i < 30; ++i) {
        flash.page[i] = i < 16 ? words[i] : 0u;
        // The sum wraps at 32 bits. With word 0 at 5 and the other settings 0, word 30 becomes 5
        // and word 31 0xFFFFFFFA.
        sum += flash.page[i];
    }
    flash.page[30] = sum;
    flash.page[31] = ~sum;
}

std::string BoardHost::stats_line() const {
    const Stats& s = stats_;
    const glue::PlantOutput& out = board_->output();
    const auto field = [](std::string& to, const char* name, long long v) {
        char buf[64];
        std::snprintf(buf, sizeof(buf), " %s=%lld", name, v);
        to += buf;
    };
    std::string r = "stats";
    field(r, "boots", s.boots);
    field(r, "ticks", static_cast<long long>(s.ticks));
    // Starts over with each boot, whereas ticks runs on across boots.
    field(r, "clock_us", static_cast<long long>(s.clock_cycles / kBoardCyclesPerUs));
    field(r, "clock_lost", s.clock_lost_ticks);
    field(r, "time_mismatches", s.time_mismatches);
    field(r, "first_mismatch", static_cast<long long>(s.first_mismatch_tick));
    field(r, "max_entry_delay", s.max_entry_delay);
    field(r, "trips", s.fault_trips);
    field(r, "releases", s.fault_releases);
    field(r, "lost", s.fault_lost);
    field(r, "glitches", s.glitches);
    field(r, "commands", s.bench_commands);
    // The cast cuts toward zero: 53.9996 V is shown as 53999.
    field(r, "u2_mv", static_cast<long long>(out.u2_v * 1000.0));
    field(r, "load_ma", static_cast<long long>(out.i_load_a * 1000.0));
    field(r, "plant_ms", static_cast<long long>(board_->plant().time() * 1000.0));
    return r;
}

} // namespace emu
