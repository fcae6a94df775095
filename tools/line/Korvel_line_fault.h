// What a misbehaving serial line does to one service frame, and how often the
// frame's 8-bit sum lets such a change through.
//
// A fault is chosen before a transaction and applied by the line proxy to
// the 8 bytes of one direction. Everything here is a pure function of the
// frame and the fault, so that the proxy, the long run's statistics and the
// tests agree on what "the frame the receiver takes" is: the first 8 bytes
// that reach it, with zeros in place of bytes that never come (what the
// tool's zeroed reply buffer holds; the converter takes nothing short of 8).
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace line {

using Frame = std::array<uint8_t, 8>;

enum class Kind : uint8_t {
    None,   // the frame passes untouched
    Bit,    // one bit flipped
    Bit2,   // two different bits flipped
    Byte,   // one byte replaced by another value
    Byte2,  // two bytes replaced by other values
    Swap,   // two neighbouring bytes of different value exchanged
    Drop,   // one byte lost
    Dup,    // one byte delivered twice
    Jitter, // every byte late by up to 2 ms
    Pause,  // the bytes from `pos` on held back (see pause_ms)
    Cut,    // nothing passes: the line is broken
};
inline constexpr int KIND_COUNT = 11;

const char* kind_name(Kind k);
// Kinds that change the bytes (and not only their timing).
bool changes_bytes(Kind k);

struct Fault {
    Kind kind = Kind::None;
    int pos = 0;        // first byte concerned
    int pos2 = 0;       // second byte (Byte2), second bit index 0..63 (Bit2)
    int bit = 0;        // bit index 0..63 (Bit, Bit2)
    uint8_t value = 0;  // new value (Byte, Byte2 first byte)
    uint8_t value2 = 0; // Byte2 second byte
    // Pause: for a request, the silence in ms before byte `pos`; for a reply,
    // the time in ms after the request left the tool at which the bytes from
    // `pos` on are delivered.
    int pause_ms = 0;
};

// One byte on its way, with the delay the line adds to it (ms after the
// proxy had the whole frame; Pause replies are placed by the proxy itself).
struct Delivery {
    uint8_t byte;
    double delay_ms;
};

// The bytes the line delivers for `f` under `fault`. `rng` draws only the
// per-byte delays of Jitter.
std::vector<Delivery> apply(const Frame& f, const Fault& fault, std::mt19937_64& rng);

// The frame the receiver takes from `delivered` bytes: the first 8, zeros
// for missing ones. `complete` is false when fewer than 8 came.
Frame taken(const std::vector<uint8_t>& delivered, bool& complete);

// Draws the details of a fault of `kind` for frame `f`. False when the kind
// cannot change this frame (a Swap needs two neighbours that differ). Kinds
// that change no byte keep the details `out` already has.
bool draw(Kind kind, const Frame& f, std::mt19937_64& rng, Fault& out);

// The probability that a fault of `kind`, with its details drawn as draw()
// draws them, leaves a changed frame whose sum is right: enumerated over
// every choice for every kind on this frame (Byte2: all 28 pairs of
// positions and 255 x 255 other values). Zero for kinds that change no byte.
// A frame that the fault leaves unchanged counts as no miss. `to_tool`: the
// receiver is the tool, which takes a short frame with zeros; the converter
// takes nothing short of 8 bytes.
double sum_miss_probability(Kind kind, const Frame& f, bool to_tool);

// True when bytes 0..6 of `f` sum to byte 7 modulo 256.
bool sum_ok(const Frame& f);

std::string hex(const Frame& f);

} // namespace line
