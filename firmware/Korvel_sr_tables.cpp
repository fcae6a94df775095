// Characterisation data of the synchronous rectifiers: turn-on and turn-off
// delay of a stage's SR gates, in timer ticks (8.33 ns), over switching
// frequency (rows, 80 to 250 kHz in 10 kHz steps) and stage output current
// (columns, 5 to 30 A in 5 A steps). Both stages use the same tables.
//
// Where the numbers come from: a first-order model of the 54 V secondary of
// one stage, not bench measurements. Replace them with measured values when a
// power stage has been characterised; keep them inside the ranges that
// Drive_observer clamps to (turn-on -24 to 240 at the shortest dead time,
// turn-off -230 to 240), with margin for the extrapolation below 5 A.
//
// Turn-on, counted from the end of the primary dead time: the body diode
// conducts first and the gate is driven once the drain has collapsed. The
// collapse is driven by the secondary current, so its time falls roughly as
// 1 / current: about 8 ticks of driver propagation + 160 / I[A] ticks, plus up
// to 5 ticks more toward 80 kHz where the commutation is slowest:
//   on = round(8 + 160 / I + (250 - f) / 34)
//
// Turn-off, counted from the half period: below resonance (resonant half
// period about 550 ticks, 4.6 us, so resonance near 109 kHz) the secondary
// current ends before the half period, by 60000 / f - 550 ticks. The gate is
// released 14 ticks early for the gate discharge; a higher current keeps the
// diode current flowing longer (+1.2 ticks per A above 5 A); above resonance
// the primary commutation cuts the current ever more sharply, so the release
// comes 1 tick earlier per 10 kHz above 110 kHz:
//   off = round(min(0, 550 - 60000 / f) - 14 + 1.2 (I - 5) - max(0, (f - 110) / 10))
#include "Korvel_state.h"

// clang-format off
const int32_t Ton_delay_table[SR_TABLE_SIZE] = {
    // 5 A   10 A  15 A  20 A  25 A  30 A
      45,   29,   24,   21,   19,   18, //  80 kHz
      45,   29,   23,   21,   19,   18, //  90 kHz
      44,   28,   23,   20,   19,   18, // 100 kHz
      44,   28,   23,   20,   19,   17, // 110 kHz
      44,   28,   22,   20,   18,   17, // 120 kHz
      44,   28,   22,   20,   18,   17, // 130 kHz
      43,   27,   22,   19,   18,   17, // 140 kHz
      43,   27,   22,   19,   17,   16, // 150 kHz
      43,   27,   21,   19,   17,   16, // 160 kHz
      42,   26,   21,   18,   17,   16, // 170 kHz
      42,   26,   21,   18,   16,   15, // 180 kHz
      42,   26,   20,   18,   16,   15, // 190 kHz
      41,   25,   20,   17,   16,   15, // 200 kHz
      41,   25,   20,   17,   16,   15, // 210 kHz
      41,   25,   20,   17,   15,   14, // 220 kHz
      41,   25,   19,   17,   15,   14, // 230 kHz
      40,   24,   19,   16,   15,   14, // 240 kHz
      40,   24,   19,   16,   14,   13, // 250 kHz
};

const int32_t Toff_delay_table[SR_TABLE_SIZE] = {
    // 5 A   10 A  15 A  20 A  25 A  30 A
    -214, -208, -202, -196, -190, -184, //  80 kHz
    -131, -125, -119, -113, -107, -101, //  90 kHz
     -64,  -58,  -52,  -46,  -40,  -34, // 100 kHz
     -14,   -8,   -2,    4,   10,   16, // 110 kHz
     -15,   -9,   -3,    3,    9,   15, // 120 kHz
     -16,  -10,   -4,    2,    8,   14, // 130 kHz
     -17,  -11,   -5,    1,    7,   13, // 140 kHz
     -18,  -12,   -6,    0,    6,   12, // 150 kHz
     -19,  -13,   -7,   -1,    5,   11, // 160 kHz
     -20,  -14,   -8,   -2,    4,   10, // 170 kHz
     -21,  -15,   -9,   -3,    3,    9, // 180 kHz
     -22,  -16,  -10,   -4,    2,    8, // 190 kHz
     -23,  -17,  -11,   -5,    1,    7, // 200 kHz
     -24,  -18,  -12,   -6,    0,    6, // 210 kHz
     -25,  -19,  -13,   -7,   -1,    5, // 220 kHz
     -26,  -20,  -14,   -8,   -2,    4, // 230 kHz
     -27,  -21,  -15,   -9,   -3,    3, // 240 kHz
     -28,  -22,  -16,  -10,   -4,    2, // 250 kHz
};
// clang-format on
