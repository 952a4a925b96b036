#!/usr/bin/env python3
"""Writes the seeds of fuzz/instrumentPort_fuzz (the input format is described at the top of
fuzz/instrumentPort_fuzz.cpp) into fuzz/corpus/instrumentPort_fuzz, or the folder given.

Each seed aims at one path of the instrument link: a download and a record for every record
format, the runs read again after a wrong sum, a stray byte, a copied reply or a probe out of
step, the second reading before an erase and the erase, the firmware upload to its commit and
the identification after the restart, and statuses that come twice, late or never.

The program reads the memory in runs of blocks between probes ("WH" and "VE" in turn, the
first before the first block): 4 blocks, then twice as many after each run in step (up to 32);
after a failure a probe, then one block, two, four ... Faults of the instrument go to its
replies in turn, the probes' answers included.
"""
import os
import struct
import sys

# ------------------------------------------------------------------ the program's block plan

LENGTHS = [256, 255]


def block_plan(start, end, phase):
    plan, a, i = [], start, 0 if phase == 0 else 4
    while a < end:
        if phase != 0 and not plan:
            want = max(1, min(128, (end - start) // 2))
        else:
            want = LENGTHS[i % len(LENGTHS)]
            i += 1
        n = min(want, end - a)
        plan.append([a, n])
        a += n
    if len(plan) >= 2 and plan[-1][1] == plan[-2][1]:
        plan[-2][1] -= 1
        plan[-1][0] -= 1
        plan[-1][1] += 1
    return plan


def clean_reading(blocks):
    """The commands of a reading on a clean line: "WH", runs of blocks, a probe after each."""
    out, probe, run, b = ["WH"], 1, 4, 0
    while b < blocks:
        last = min(blocks, b + run)
        out += [("MR", k) for k in range(b, last)]
        out.append("VE" if probe else "WH")
        probe ^= 1
        b, run = last, min(run * 2, 32)
    return out


def block_reply(memory, start, length):
    data = bytes(memory[a] if a < len(memory) else 0xFF for a in range(start, start + length))
    return data + bytes([(-sum(data)) & 0xFF])


# ------------------------------------------------------------------ memory images

def be16(v):
    return struct.pack(">H", v & 0xFFFF)


def time_record(minute):
    # 2024-05-17 14:30:00 plus `minute` minutes (within the day)
    h, m = 14 + (30 + minute) // 60, (30 + minute) % 60
    w0 = 0 | m << 6 | 5 << 12
    w1 = h | 17 << 5 | 24 << 10
    return bytes([1]) + be16(w0) + be16(w1)


def image(measurements, seed=0, references=False):
    out = bytearray()
    for i in range(measurements):
        out += time_record(i)
        if references and i % 4 == 0:
            out += bytes([22, 1, 0, 30]) + struct.pack(">i", 1200 + i)   # a ZOLI reference
            out += bytes([66]) + be16(900 + i) + bytes([0, 0])          # a PAR reference
        out += bytes([3]) + be16(3000 + 10 * i + seed) + be16(100)
        out += bytes([4]) + be16(3000 + 25 * i + seed) + be16(200)
    return bytes(out)


# ------------------------------------------------------------------ inputs

def head(generation, record_format, steps, firmware_bytes=0):
    b0 = (record_format - 10) * 3 + (generation - 11)
    return bytes([b0, steps, firmware_bytes // 4])


ERASE, UPLOAD, BOOT, INSTRUMENT = 1, 2, 4, 0x80

# fault kinds of the instrument
NONE, PAUSE, GAP, SILENCE, CUT, WRONG, STRAY, EXTRA, COPY, COPY_NEXT, LATE, TRICKLE, REFUSE, WRITE_ERROR, HANG_UP = range(15)


def instrument(generation, record_format, steps, memory, faults=(), firmware_bytes=0):
    out = bytearray(head(generation, record_format, steps | INSTRUMENT, firmware_bytes))
    out.append(len(faults))
    for kind, value in faults:
        out += bytes([kind & 0xFF, value & 0xFF])
    out += struct.pack("<H", len(memory)) + memory
    return bytes(out)


def text(s):
    return s.encode() + b"\0"


def answer(bytes_, pause_ms=0, split=None):
    if split is not None:
        h = 0x80 | (pause_ms // 5)
    elif pause_ms:
        h = 0x40 | (pause_ms // 5)
    else:
        h = 0x00
    n = len(bytes_)
    length = bytes([n]) if n < 255 else bytes([255]) + struct.pack("<H", n)
    return bytes([h]) + length + (bytes([split]) if split is not None else b"") + bytes_


SILENT, COPY_BEFORE, HANG = bytes([0xC0]), bytes([0xC1]), bytes([0xC2])


def script(generation, record_format, steps, answers, firmware_bytes=0):
    return head(generation, record_format, steps, firmware_bytes) + b"".join(answers)


def faults_before(generation, n_before=0):
    """No faults for "MS", "ML" (and "CT" on generation 13) and the first probe, then n_before
    plain replies."""
    return [(NONE, 0)] * ((3 if generation == 13 else 2) + 1 + n_before)


def version(generation, record_format):
    return "1.%d.1.%d" % (generation - 10, record_format - 10)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "instrumentPort_fuzz")
    os.makedirs(folder, exist_ok=True)
    seeds = {}

    # A plain download and a record of every record format; generation 13 sends its table.
    profile = {10: 11, 11: 12, 12: 12, 13: 13, 14: 13, 15: 13, 16: 13}
    for f, g in profile.items():
        seeds["record%d-g%d" % (f, g)] = instrument(g, f, 0, image(46, f, references=f >= 14))
    # A format the program does not read.
    seeds["format17"] = instrument(13, 17, 0, image(10))

    mem = image(46)  # 690 bytes: blocks of 256, 255 and 179
    plan = block_plan(0, len(mem), 0)
    before = faults_before(12)

    # The steps back: a wrong sum in block 1 (block 0 is read again), a stray byte equal to block
    # 1's checksum (a clean reading with other bytes: block 0 is checked again), copies of a
    # reply after the next request and on the idle line, silence, a late checksum, a reply cut
    # before its checksum, a reply after the program's patience, a reply in pieces, a hang-up.
    c1 = block_reply(mem, *plan[1])[-1]
    seeds["wrong-sum"] = instrument(12, 12, 0, mem, before + [(NONE, 0), (WRONG | 0x30, 17)])
    seeds["stray-checksum"] = instrument(12, 12, 0, mem, before + [(NONE, 0), (STRAY, c1)])
    seeds["copy-next"] = instrument(12, 12, 0, mem, before + [(COPY_NEXT, 0)])
    seeds["copy-idle"] = instrument(12, 12, 0, mem, before + [(NONE, 0), (COPY, 0)])
    seeds["copy-last"] = instrument(12, 12, 0, mem, before + [(NONE, 0), (COPY_NEXT, 3), (PAUSE, 120)])
    seeds["silent-block"] = instrument(12, 12, 0, mem, before + [(NONE, 0), (SILENCE, 0)])
    seeds["late-checksum"] = instrument(12, 12, 0, mem, before + [(PAUSE, 40), (GAP | 0x40, 255), (EXTRA | 0x10, 7)])
    seeds["cut-checksum"] = instrument(12, 12, 0, mem, before + [(NONE, 0), (NONE, 0), (CUT, plan[2][1])])
    seeds["late-block"] = instrument(12, 12, 0, mem, before + [(NONE, 0), (LATE, 0)])
    seeds["trickle"] = instrument(12, 12, 0, mem, before + [(TRICKLE | 0x20, 15), (STRAY, 0x55)])
    seeds["hang-up"] = instrument(12, 12, 0, mem, before + [(NONE, 0), (HANG_UP, 100)])

    # The second reading before an erase, the fresh "ML" and the erase; an erase refused.
    seeds["erase"] = instrument(13, 16, ERASE, image(46, 3, references=True))
    seeds["erase-refused"] = instrument(12, 15, ERASE, mem, [(REFUSE, 0)] * 20)  # only a status is refused

    # The firmware upload: from the program (restart into the boot loader), 3 pages, the commit,
    # the restart and the identification; a page refused once, a status copied after the next
    # page, a write error, a commit refused.
    fw = 600
    up = [(NONE, 0)] * 2  # "MS", "ML" (an empty memory: nothing to download)
    n = (NONE, 0)
    # in the boot loader: PE, VE, PW 0, WH, PW 1, VE, PW 2, WH, PC, VE, (RN), WH
    seeds["upload"] = instrument(11, 10, UPLOAD, b"", up, fw)
    seeds["upload-refused-page"] = instrument(11, 10, UPLOAD | BOOT, b"", up + [n, n, n, n, (REFUSE, 0), n, (COPY_NEXT, 0)], fw)
    seeds["upload-late-status"] = instrument(11, 10, UPLOAD | BOOT, b"", up + [n, n, (PAUSE, 80), n, (COPY, 70), n, n, (EXTRA, ord("E"))], fw)
    seeds["upload-status-copied"] = instrument(11, 10, UPLOAD | BOOT, b"", up + [n, n, (COPY_NEXT, 0), n, (REFUSE, 0)], fw)
    seeds["upload-write-error"] = instrument(11, 10, UPLOAD | BOOT, b"", up + [n, n, n, n, (WRITE_ERROR, 0)], fw)
    seeds["upload-commit-refused"] = instrument(11, 10, UPLOAD | BOOT, b"", up + [n] * 8 + [(REFUSE, 0)], fw)
    seeds["upload-probe-silent"] = instrument(11, 10, UPLOAD | BOOT, b"", up + [n, n, n, (SILENCE, 0)], fw)

    # A last block as long as the one before (once the lengths came round: the program shifts a
    # byte between them), 10 wrong sums in a row (the download gives up), a second reading that
    # gives up, an image no record reads (kept as it came), a table cut short, and other line
    # settings (one does not apply, one a reopen refuses).
    seeds["equal-last-blocks"] = instrument(12, 12, 0, image(152)[:sum(LENGTHS) + LENGTHS[-1]])
    seeds["stays-damaged"] = instrument(12, 12, 0, mem, before + [(WRONG, 1), (NONE, 0)] * 10)
    download = clean_reading(len(plan))[1:]  # after the first probe
    seeds["verify-gives-up"] = instrument(12, 12, ERASE, mem, before + [(NONE, 0)] * (len(download) + 1) + [(WRONG, 1), (NONE, 0)] * 10)
    # A probe's answer with a stray byte in front (the run is read again) and one cut short.
    seeds["probe-behind"] = instrument(12, 12, 0, mem, before + [(NONE, 0)] * len(plan) + [(STRAY, 0x31)])
    seeds["probe-cut"] = instrument(12, 12, 0, mem, before + [(NONE, 0)] * len(plan) + [(CUT, 3)])
    seeds["unreadable-image"] = instrument(12, 12, 0, bytes([0xEE]) * 300)
    seeds["table-cut"] = instrument(13, 13, 0, image(10), [(NONE, 0), (NONE, 0), (CUT, 40)])
    for setting in (1, 2, 3, 4, 5, 6, 7):
        seeds["line-setting%d" % setting] = instrument(13, 16, ERASE | UPLOAD | setting << 3, image(20, 1), (), 300)

    # Scripts: answers as they stand; every command that has an answer takes the next one.
    wh, ve = answer(text("Verdanix-0001")), answer(text(version(11, 10)))
    boot_wh, boot_ve = answer(text("Verdanix-Boot")), answer(text("0.9.0.1"))
    #  A memory size of 300 digits (the text is cut) and one below the last address.
    seeds["script-long-size"] = script(11, 10, 0, [answer(b"1" * 300 + b"\0"), answer(text("0"))])
    seeds["script-small-size"] = script(11, 10, 0, [answer(text("10")), answer(text("30")), wh,
                                                    answer(block_reply(image(2), 0, 30)), ve])
    x, y = image(40, 0), image(40, 5)
    p = block_plan(0, len(x), 0)
    mr = lambda m, b: answer(block_reply(m, *p[b]))
    size = [answer(text("8192")), answer(text(str(len(x))))]
    #  A run whose probe has bytes in front: the line comes back in step, the run is read again
    #  a block at a time, then two.
    seeds["script-run-again"] = script(11, 10, 0, size + [wh, mr(x, 0), mr(x, 1), mr(x, 2), answer(b"\x05" + text(version(11, 10))),
                                                          wh, mr(x, 0), ve, mr(x, 1), mr(x, 2), wh])
    #  A probe answered as another one (a late answer): out of step.
    seeds["script-probe-late"] = script(11, 10, 0, size + [wh, mr(x, 0), mr(x, 1), mr(x, 2), wh, wh, ve, mr(x, 0), wh, mr(x, 1), mr(x, 2), ve])
    #  A second reading before the erase that differs, and one that agrees followed by the erase.
    q = block_plan(0, len(x), 1)
    download = size + [wh] + [mr(x, b) for b in range(len(p))] + [ve]
    verify = lambda m: [wh] + [answer(block_reply(m, *b)) for b in q] + [ve]
    seeds["script-verify-differs"] = script(11, 10, ERASE, download + verify(y))
    seeds["script-erase"] = script(11, 10, ERASE, download + verify(x) + [answer(text(str(len(x)))), answer(b"OK")])
    #  Sizes that are no sizes; a block answered late and split, a copy of the answer before,
    #  silence, then the hang-up.
    seeds["script-odd-blocks"] = script(12, 11, 0, [SILENT, answer(text("-5")), answer(text("99999999999"))])
    seeds["script-silence"] = script(11, 10, 0, size + [wh, answer(block_reply(x, *p[0]), 60), COPY_BEFORE,
                                                        answer(block_reply(x, *p[1]), 30, split=100), SILENT, HANG])
    #  Statuses: one with "ER" behind it (the page is sent again), one with "OK" behind an "ER",
    #  the commit's twice, the identification after the restart.
    seeds["script-statuses"] = script(11, 10, UPLOAD | BOOT, [answer(text("8192")), answer(text("0")), answer(b"OK"), boot_ve,
                                                             answer(b"OKER"), boot_wh, answer(b"OK"), boot_ve,
                                                             answer(b"EROK"), boot_wh, answer(b"OK"), boot_ve,
                                                             answer(b"OKOK"), boot_wh, wh], fw)
    #  A status late behind its probe's answer; zero bytes around a status.
    seeds["script-status-after"] = script(11, 10, UPLOAD | BOOT, [answer(text("8192")), answer(text("0")), answer(b"OK"), boot_ve,
                                                                 answer(b"OK"), answer(b"ER" + text("Verdanix-Boot"), 60),
                                                                 answer(b"\0OK"), boot_ve, answer(b"OK\0"), boot_wh,
                                                                 answer(b"OK"), boot_ve, wh], fw)
    #  An upload from the program whose instrument stays in its boot loader.
    seeds["script-stays-boot"] = script(11, 10, UPLOAD, [answer(text("8192")), answer(text("0")), boot_wh,
                                                         answer(b"OK"), boot_ve, answer(b"OK", 60), boot_wh, answer(b"OK"), boot_ve,
                                                         answer(b"OK"), boot_wh, answer(b"OK"), boot_ve,
                                                         boot_wh, boot_wh, boot_wh, boot_wh, boot_wh], fw)
    seeds["script-table"] = script(13, 16, 0, [answer(text("8192")), answer(text("30")),
                                               answer(b"\x01Wheat\0Leaf\0N\0Verdanix\x001.0\0\x01" + bytes(16) + b"\x00"),
                                               answer(text("Verdanix-0001")), answer(block_reply(image(2), 0, 30)),
                                               answer(text(version(13, 16)))])

    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(seeds), folder))


if __name__ == "__main__":
    main()
