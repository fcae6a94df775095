#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into corpus/<target>/.

The op bytes follow the input formats described at the top of each
fuzz_<target>.cpp. Inputs found by fuzzing (files named by their hash) sit
beside these seeds and are kept as they are.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def op(kind, arg=0):
    return bytes([(arg << 3) | kind])


def frame7(t, w1=0, w2=0, w3=0):
    """Service op 2: seven frame bytes; the target adds the sum."""
    return op(2) + struct.pack("<BHHH", t, w1 & 0xFFFF, w2 & 0xFFFF, w3 & 0xFFFF)


def code(c, arg=0):
    return frame7(1, c | (c << 8), arg)


SERVICE_CALL = op(3)
PASS = op(4)
LOAD = op(7, 3)          # passes until the parameters are loaded
SEND_ALL = op(6, 31)     # the transmitter sends up to 32 bytes


def ask(frame):
    return frame + SERVICE_CALL + SEND_ALL


def run_bits(stb=False, request=False, running=False):
    sel = (1 if stb else 0) | (2 if request else 0) | (4 if running else 0)
    return op(7, sel << 2)


def ticks(n100):
    return op(5, n100 - 1)


def service_seeds():
    s = {}
    s["reads"] = LOAD + b"".join(ask(code(c)) for c in list(range(160, 167)) + [175])
    s["every_code"] = LOAD + b"".join(ask(code(c, 0x1234)) for c in range(158, 184))
    s["refusals"] = (LOAD + op(0, 7) + bytes([1, 160, 161, 0, 0, 0, 0, 66]) + SERVICE_CALL
                     + op(0, 7) + bytes([1, 160, 160, 0, 0, 0, 0, 66]) + SERVICE_CALL
                     + ask(frame7(6, 1, 2, 3)) + ask(frame7(81, 0xADAD)) + SEND_ALL)
    s["settings"] = (LOAD + ask(frame7(2, 0, 65535, 3)) + ask(frame7(2, 5000, 6000, 2))
                     + ask(frame7(3, 0xFFFF, 50, 2499)) + ask(frame7(3, 0x0010, 900, 60000))
                     + ask(frame7(4, 0x05F5, 0xE100)) + ask(frame7(4, 0x8000, 0))
                     + ask(frame7(5, 1200, 62, -100)) + ask(frame7(5, 65535, 65535, 0)))
    s["running"] = (LOAD + run_bits(request=True, running=True) + ask(code(170)) + ask(code(171))
                    + ask(code(169)) + ask(frame7(5, 1, 1, 1)) + ask(frame7(2, 5000, 6000, 0))
                    + run_bits(stb=True) + ask(code(167)) + ask(code(168)))
    s["calibration"] = (LOAD + op(7, (1 << 2) | 1) + struct.pack("<i", 4750)
                        + ask(code(177, 4800)) + ask(code(176, 2300)) + ask(code(181, -32768)))
    s["silence"] = (LOAD + op(0, 2) + b"\x01\xa0\xa0" + ticks(26) + SERVICE_CALL
                    + ask(code(160)))
    s["flood"] = LOAD + op(0, 31) + bytes(range(32)) + op(0, 0) + b"\x00" + SERVICE_CALL
    s["two_frames_run_together"] = LOAD + code(160) + code(161) + SERVICE_CALL + ticks(32) + PASS
    s["guard"] = LOAD + ask(code(160)) + ticks(32) * 24 + PASS + ask(code(160))
    s["answers_pile_up"] = LOAD + b"".join(code(160) + SERVICE_CALL for _ in range(6)) + SEND_ALL
    s["restart"] = LOAD + ask(code(169)) + LOAD + ask(code(160))
    s["save"] = (LOAD + ask(frame7(3, 0x0010, 900, 5000)) + ask(code(171)) + PASS + PASS
                 + (ticks(26) + PASS) * 23 + LOAD + ask(code(164)))
    s["reload"] = LOAD + ask(code(172)) + PASS + PASS + ask(code(160))
    s["via_main_loop"] = LOAD + code(160) + PASS + SEND_ALL + code(165) + PASS + SEND_ALL
    return s


def monitor_seeds():
    def chars(text):
        out = b""
        for i in range(0, len(text), 32):
            part = text[i:i + 32]
            out += op(0, len(part) - 1) + part.encode("latin-1")
        return out

    def observe(n):
        return op(3, n - 1)

    def setv(index, value):
        return op(5, index) + struct.pack("<i", value)

    send = op(4, 31)
    s = {}
    s["every_command"] = b"".join(chars(c) + observe(1) + send for c in "+-123456cdefiklopqrsuvwxA5")
    s["limits"] = (setv(0, 1500) + chars("+") + observe(1) + setv(0, 480) + chars("-") + observe(1)
                   + setv(1, -229) + chars("dd") + observe(2) + setv(4, 30) + setv(3, -19)
                   + chars("ss") + observe(2) + setv(2, 9999) + chars("rr") + observe(2))
    s["status_lines"] = setv(14, 0x4010) + setv(15, 0) + chars("o") + observe(1) + send
    s["value_lines"] = (op(6) + struct.pack("<i", -5) + op(6) + struct.pack("<i", 42)
                        + op(6) + struct.pack("<i", -2**31) + op(6) + struct.pack("<i", 123456) + send)
    s["answers_pile_up"] = chars("iiiou") + observe(5) + send + send
    s["typed_ahead"] = chars("+" * 32) + observe(32) + chars("+" * 33) + observe(1)
    s["start_stop"] = setv(14, 0x0002) + chars("qqq") + observe(3)
    s["restart"] = chars("o") + op(7) + observe(1)
    return s


def page_bytes(words):
    return b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in words)


def summed(words):
    w = list(words) + [0] * (64 - len(words))
    s = sum(w[:30]) & 0xFFFFFFFF
    w[30] = s
    w[31] = ~s & 0xFFFFFFFF
    return w


def params_seeds():
    example = summed([0, 0, 0, 0, 0, 0, 0, 5400, 6200, 900, 5000, 1200, 62, 100, 0x0010, 1])
    bad = list(example)
    bad[31] = 0
    clamps = summed([-5, 151, -401, 201, 500, -201, 1000, 0, 9000, 50, 2000, -1, 70000, -40000,
                     0xFFFFFFFF, 7])
    s = {}
    s["example"] = page_bytes(example)
    s["example_word31_zero"] = page_bytes(bad)
    s["erased"] = b""
    s["zero"] = bytes(256)
    s["clamps"] = page_bytes(clamps)
    s["reload_while_running"] = page_bytes(example) + bytes([0xFF])
    s["reserved_words"] = page_bytes(summed([7] * 16 + list(range(100, 114))))
    return s


def main():
    for target, seeds in (("service", service_seeds()), ("monitor", monitor_seeds()),
                          ("params", params_seeds())):
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, "seed_" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
