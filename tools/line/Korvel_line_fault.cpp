// Faults on one frame and the sum's blind spots, enumerated.
#include "Korvel_line_fault.h"

#include <algorithm>
#include <cstdio>

namespace line {

namespace {

// `bit` runs from 0 to 63: the quotient by 8 picks the byte and the remainder the bit, lowest
// first, so 13 inverts mask 0x20 of byte 1. Flipping the same bit twice restores the frame.
Frame flip(Frame f, int bit) {
    f[static_cast<size_t>(bit / 8)] =
        static_cast<uint8_t>(f[static_cast<size_t>(bit / 8)] ^ (1u << (bit % 8)));
    return f;
}

// A changed frame that the receiver would check with a right sum.
bool miss(const Frame& original, const Frame& got) {
    // The comparison matters because a fault can leave the frame as it was: doubling the last byte
    // only pushes the copy past the end.
    return got != original && sum_ok(got);
}

// Whether the receiver takes a frame from `bytes`, and which: the tool
// always (zeros for missing bytes), the converter only a whole one.
bool receives(const std::vector<uint8_t>& bytes, bool to_tool, Frame& got) {
    bool complete = false;
    // `got` is filled in either case; the return value alone says whether it counts as received.
    got = taken(bytes, complete);
    return complete || to_tool;
}

} // namespace

// No default case, so a compiler that checks enum switches can point out a kind without a name.
const char* kind_name(Kind k) {
    switch (k) {
    case Kind::None:
        return "clean";
    case Kind::Bit:
        return "bit";
    case Kind::Bit2:
        return "bit2";
    case Kind::Byte:
        return "byte";
    case Kind::Byte2:
        return "byte2";
    case Kind::Swap:
        return "swap";
    case Kind::Drop:
        return "drop";
    case Kind::Dup:
        return "dup";
    case Kind::Jitter:
        return "jitter";
    case Kind::Pause:
        return "pause";
    case Kind::Cut:
        return "cut";
    }
    return "?";
}

// A cut is not listed, although it removes all bytes: draw() uses this to decide whether a fault
// needs random details, and a cut has none.
bool changes_bytes(Kind k) {
    switch (k) {
    case Kind::Bit:
    case Kind::Bit2:
    case Kind::Byte:
    case Kind::Byte2:
    case Kind::Swap:
    case Kind::Drop:
    case Kind::Dup:
        return true;
    default:
        return false;
    }
}

// The low eight bits of the sum of bytes 0 to 6 must equal byte 7. An all-zero frame therefore
// passes.
bool sum_ok(const Frame& f) {
    unsigned s = 0;
    for (size_t i = 0; i < 7; ++i) {
        s += f[i];
    }
    return static_cast<uint8_t>(s) == f[7];
}

std::string hex(const Frame& f) {
    std::string out;
    // Room for a space, two digits and the terminator.
    char b[4];
    for (size_t i = 0; i < f.size(); ++i) {
        std::snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", f[i]);
        out += b;
    }
    return out;
}

Frame taken(const std::vector<uint8_t>& delivered, bool& complete) {
    // Zeroed first, so bytes that never arrived read as 0; bytes beyond the frame's size are
    // ignored.
    Frame f{};
    const size_t n = std::min(delivered.size(), f.size());
    std::copy(delivered.begin(), delivered.begin() + static_cast<std::ptrdiff_t>(n), f.begin());
    complete = n == f.size();
    return f;
}

// Returns the bytes as the line delivers them, each with its delay. The fault's positions must
// already be in range, as draw() makes them: they index without a check.
std::vector<Delivery> apply(const Frame& f, const Fault& fault, std::mt19937_64& rng) {
    std::vector<uint8_t> bytes(f.begin(), f.end());
    const auto at = [&](int i) -> uint8_t& { return bytes[static_cast<size_t>(i)]; };
    switch (fault.kind) {
    case Kind::Bit:
    case Kind::Bit2: {
        Frame g = flip(f, fault.bit);
        if (fault.kind == Kind::Bit2) {
            // For this kind `pos2` holds a second bit number, 0 to 63, not a byte position.
            g = flip(g, fault.pos2);
        }
        bytes.assign(g.begin(), g.end());
        break;
    }
    case Kind::Byte:
        at(fault.pos) = fault.value;
        break;
    case Kind::Byte2:
        at(fault.pos) = fault.value;
        at(fault.pos2) = fault.value2;
        break;
    case Kind::Swap:
        // `pos` may be at most 6, since its right neighbour is touched too.
        std::swap(at(fault.pos), at(fault.pos + 1));
        break;
    case Kind::Drop:
        bytes.erase(bytes.begin() + fault.pos);
        break;
    case Kind::Dup:
        bytes.insert(bytes.begin() + fault.pos, at(fault.pos));
        break;
    case Kind::Cut:
        bytes.clear();
        break;
    default:
        break;
    }
    std::vector<Delivery> out;
    out.reserve(bytes.size());
    std::uniform_real_distribution<double> late(0.0, 2.0);
    double last = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        double d = 0;
        // Only jitter takes numbers from `rng`; the other kinds leave the generator's sequence
        // untouched.
        if (fault.kind == Kind::Jitter) {
            // Late, never reordered: a line delays, it does not overtake.
            last = std::max(last, late(rng));
            // The running maximum keeps the order: draws of 0.5, 1.4 and 0.9 become 0.5, 1.4 and
            // 1.4.
            d = last;
        } else if (fault.kind == Kind::Pause && static_cast<int>(i) >= fault.pos) {
            // Every byte from `pos` on carries the same delay, not just the first one after the
            // pause.
            d = fault.pause_ms;
        }
        out.push_back({bytes[i], d});
    }
    return out;
}

// Returns false only when the frame offers no place for the fault, which is a swap in a frame
// whose bytes are all equal.
bool draw(Kind kind, const Frame& f, std::mt19937_64& rng, Fault& out) {
    if (!changes_bytes(kind)) {
        // Timing and cuts have no details to draw; a pause keeps its own.
        out.kind = kind;
        return true;
    }
    out = Fault{};
    out.kind = kind;
    const auto uniform = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    // A value other than `old`, every other value equally likely.
    const auto other = [&](uint8_t old) {
        // Adding 1 to 255 modulo 256 can't give `old` back: 0xF0 plus 0x20 wraps to 0x10.
        return static_cast<uint8_t>((old + uniform(1, 255)) & 0xFF);
    };
    switch (kind) {
    case Kind::Bit:
        out.bit = uniform(0, 63);
        return true;
    case Kind::Bit2:
        out.bit = uniform(0, 63);
        // Drawn again until different, since two flips of one bit would cancel out.
        do {
            out.pos2 = uniform(0, 63);
        } while (out.pos2 == out.bit);
        return true;
    case Kind::Byte:
        out.pos = uniform(0, 7);
        out.value = other(f[static_cast<size_t>(out.pos)]);
        return true;
    case Kind::Byte2:
        out.pos = uniform(0, 7);
        do {
            out.pos2 = uniform(0, 7);
        } while (out.pos2 == out.pos);
        out.value = other(f[static_cast<size_t>(out.pos)]);
        out.value2 = other(f[static_cast<size_t>(out.pos2)]);
        return true;
    case Kind::Swap: {
        // Swapping equal neighbours changes nothing, so only unequal pairs are candidates.
        std::vector<int> where;
        for (int i = 0; i < 7; ++i) {
            if (f[static_cast<size_t>(i)] != f[static_cast<size_t>(i + 1)]) {
                where.push_back(i);
            }
        }
        if (where.empty()) {
            return false;
        }
        out.pos = where[static_cast<size_t>(uniform(0, static_cast<int>(where.size()) - 1))];
        return true;
    }
    case Kind::Drop:
    case Kind::Dup:
        out.pos = uniform(0, 7);
        return true;
    default:
        return true;
    }
}

// Goes through the outcomes draw() can choose, with the same weights, and returns the share that
// miss() accepts. For a frame whose own sum is right, single-bit and single-byte faults give 0,
// since one changed byte always breaks the sum.
double sum_miss_probability(Kind kind, const Frame& f, bool to_tool) {
    int misses = 0;
    int cases = 0;
    const auto count = [&](const Frame& got) {
        ++cases;
        misses += miss(f, got) ? 1 : 0;
    };
    switch (kind) {
    case Kind::Bit:
        for (int b = 0; b < 64; ++b) {
            count(flip(f, b));
        }
        break;
    case Kind::Bit2:
        // Counts ordered pairs, 64 * 63 = 4032 cases. Two flips go unnoticed when they cancel in
        // the sum, as when bit 3 rises in one data byte and falls in another.
        for (int a = 0; a < 64; ++a) {
            for (int b = 0; b < 64; ++b) {
                if (a != b) {
                    count(flip(flip(f, a), b));
                }
            }
        }
        break;
    case Kind::Byte:
        for (size_t i = 0; i < 8; ++i) {
            for (int d = 1; d < 256; ++d) {
                Frame g = f;
                g[i] = static_cast<uint8_t>(g[i] + d);
                count(g);
            }
        }
        break;
    case Kind::Byte2:
        // Every pair of positions and every pair of other values, as draw()
        // chooses them (both orders of a pair are equally likely and give
        // the same frames, so each pair once).
        for (size_t i = 0; i < 8; ++i) {
            // 28 pairs of positions times 255 * 255 values make 1820700 cases. For each `d1`
            // exactly one `d2` keeps a right sum right (256 - d1 between data bytes, d1 itself
            // when j is 7), so the result is 1/255.
            for (size_t j = i + 1; j < 8; ++j) {
                Frame g = f;
                for (int d1 = 1; d1 < 256; ++d1) {
                    g[i] = static_cast<uint8_t>(f[i] + d1);
                    for (int d2 = 1; d2 < 256; ++d2) {
                        g[j] = static_cast<uint8_t>(f[j] + d2);
                        count(g);
                    }
                }
            }
        }
        break;
    case Kind::Swap:
        for (size_t i = 0; i < 7; ++i) {
            // The same filter as in draw(). Swaps among the seven data bytes keep the sum, so with
            // all neighbours different at least 6 of 7 cases are misses.
            if (f[i] != f[i + 1]) {
                Frame g = f;
                std::swap(g[i], g[i + 1]);
                count(g);
            }
        }
        break;
    case Kind::Drop:
        for (int i = 0; i < 8; ++i) {
            std::vector<uint8_t> bytes(f.begin(), f.end());
            bytes.erase(bytes.begin() + i);
            Frame got{};
            if (receives(bytes, to_tool, got)) {
                count(got);
            } else {
                // Still a case, so the divisor stays 8. The converter gets seven bytes after any
                // drop, which makes its probability 0.
                ++cases; // nothing taken: no miss
            }
        }
        break;
    case Kind::Dup:
        for (int i = 0; i < 8; ++i) {
            std::vector<uint8_t> bytes(f.begin(), f.end());
            bytes.insert(bytes.begin() + i, bytes[static_cast<size_t>(i)]);
            Frame got{};
            // Nine bytes always fill a frame, so `to_tool` makes no difference here.
            if (receives(bytes, to_tool, got)) {
                count(got);
            } else {
                ++cases;
            }
        }
        break;
    default:
        return 0.0;
    }
    // No cases arise when a swap finds only equal neighbours; the test avoids dividing by zero.
    return cases == 0 ? 0.0 : static_cast<double>(misses) / cases;
}

} // namespace line
