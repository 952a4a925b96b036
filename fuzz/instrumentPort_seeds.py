#!/usr/bin/env python3
"""Writes the seeds of fuzz/instrumentPort_fuzz (the input format is described at the top of
fuzz/instrumentPort_fuzz.cpp) into fuzz/corpus/instrumentPort_fuzz, or the folder given. From
fuzz/corpus/instrumentPort_fuzz itself, the seeds it no longer writes are removed.

Each seed aims at one path of the instrument link: a download and a record for every record
format, the blocks read again after a wrong sum, a stray byte, a copied reply or a probe out of
step, the download's check (a second reading, the third of the blocks where two differ) and
the erase after it (the fresh "ML", the erase), the firmware upload to its commit and the
identification after the restart, and statuses that come twice, late, mixed or never.

The program reads the memory in blocks whose lengths go round 256, 255, ... 225, no length
asked twice within 32 requests (plan_ranges below is the program's plan). The download reads
its bytes a second time from the first damaged answer on, and all of them before an erase, in
a plan after the first reading's requests: no boundary on one of theirs, no request asked
again, no length that one of the 31 requests before asked, so its lengths go on round from
where the first reading's stopped; its range is a little wider where it would start or end
on one of their boundaries. Where the two readings differ, the first reading's blocks that
differ are read a third time, in one plan (widened the same way) after both readings' requests.
Every reading goes in runs between probes: "VE" before the first block, then "WH" and "VE" in
turn. Runs are 4 blocks first, twice as many after each run in step, up to 16. A run in step is
taken once the probe after the next run is in step too; after the last run, and on a line that
failed since a block was last taken, a second probe follows at once with no blocks between, so
a clean reading ends with two probes in a row. After a failure the line settles, probes bring it
back in step and the reading goes on from the last block taken, a block at a time, then two,
four ...

A reading that another reading checks (the check, the third reading, and the first reading
from its first damaged answer on) takes each block on its own clean exchange, with no probes
between, and after a failure it goes on from the block that failed once the line is calm.

The firmware upload: "RB" and the identification (not from the boot loader), a "VE" probe that
learns the boot loader's version (a boot loader that does not answer it is probed with "WH"
alone), "PE", then "PW" for each page and "PC", every status followed by a probe that confirms
it (statuses that differ ask the command again, an "EW" ends the upload), "RN" and the
identification after the restart.

Faults of an instrument go to its replies in turn, the probes' answers included.
"""
import itertools
import os
import struct
import sys

# ------------------------------------------------------------------ the program's reading

MAX_BLOCK, DISTINCT = 256, 32  # the longest block; requests in a row that ask different lengths
MAX_RUN = 16
SEARCHED, BUDGET = 3 * MAX_BLOCK, 4000  # the tail of a range that is searched, and its steps


class Recent:
    """The lengths asked so far, and how many of the last 31 asked each length."""

    def __init__(self):
        self.count, self.asked = [0] * (MAX_BLOCK + 1), []

    def has(self, n):
        return self.count[n] > 0

    def push(self, n):
        self.count[n] += 1
        self.asked.append(n)
        if len(self.asked) >= DISTINCT:
            self.count[self.asked[len(self.asked) - DISTINCT]] -= 1

    def pop(self):
        if len(self.asked) >= DISTINCT:
            self.count[self.asked[len(self.asked) - DISTINCT]] += 1
        self.count[self.asked.pop()] -= 1

    def free_after(self, n, following):
        self.push(n)
        free = not self.has(following)
        self.pop()
        return free


class RangePlanner:
    """Plans ranges after the requests `before` of the readings before (their boundaries and
    requests are kept away from): each block the longest length that keeps the rules, the last
    three blocks' worth of a range searched."""

    def __init__(self, recent, before):
        self.recent = recent
        self.boundaries = {b[0] for b in before} | {b[0] + b[1] for b in before}
        self.requests = {(b[0], b[1]) for b in before}

    def keeps(self, a, n, rest):
        return (not self.recent.has(n) and (n == rest or a + n not in self.boundaries)
                and (a, n) not in self.requests)

    def next_length(self, a, end, tried):
        """The next candidate for the block at `a` and the candidates tried so far."""
        rest = end - a
        longest = min(MAX_BLOCK, rest)
        while tried < 3 * longest:
            round_, n = tried // longest, longest - tried % longest
            tried += 1
            if not self.keeps(a, n, rest):
                continue
            tail = rest - n
            tail_fits = tail == 0 or tail > MAX_BLOCK or self.recent.free_after(n, tail)
            sizable = n >= DISTINCT and (tail == 0 or tail >= DISTINCT)
            if round_ == (0 if tail_fits and sizable else 1 if tail_fits else 2):
                return n, tried
        return 0, tried

    def fallback_length(self, a, end):
        rest = end - a
        for n in range(min(MAX_BLOCK, rest), 0, -1):
            if (n == rest or a + n not in self.boundaries) and (a, n) not in self.requests:
                return n
        return min(MAX_BLOCK, rest)

    def take(self, a, n, plan):
        plan.append([a, n])
        self.recent.push(n)
        return a + n

    def search(self, a, end, plan):
        steps, budget = [[a, 0]], BUDGET
        while budget > 0 and steps:
            budget -= 1
            s = steps[-1]
            if s[0] == end:
                plan += [[steps[i][0], steps[i + 1][0] - steps[i][0]] for i in range(len(steps) - 1)]
                return True
            n, s[1] = self.next_length(s[0], end, s[1])
            if n > 0:
                self.recent.push(n)
                steps.append([s[0] + n, 0])
                continue
            steps.pop()
            if steps:
                self.recent.pop()
        for _ in range(1, len(steps)):
            self.recent.pop()
        return False

    def plan(self, start, length, plan):
        a, end = start, start + length
        while end - a > SEARCHED:
            a = self.take(a, self.next_length(a, end, 0)[0], plan)
        if self.search(a, end, plan):
            return
        while a < end:
            n = self.next_length(a, end, 0)[0]
            a = self.take(a, n if n > 0 else self.fallback_length(a, end), plan)


def plan_ranges(ranges, before=()):
    """The program's blocks ([start, length]) for `ranges` after the requests `before`."""
    recent = Recent()
    for b in before[max(0, len(before) - (DISTINCT - 1)):]:
        recent.push(min(max(b[1], 1), MAX_BLOCK))
    planner, plan = RangePlanner(recent, before), []
    for start, length in ranges:
        planner.plan(start, length, plan)
    return plan


def block_plan(start, end, phase):
    """The program's blocks for [start, end): phase 0 for a first reading, 1 for a second reading
    after the first."""
    if end <= start:
        return []
    first = plan_ranges([[start, end - start]])
    return first if phase == 0 else plan_ranges([[start, end - start]], first)


def joined(blocks):
    """`blocks` (in address order) with neighbours and overlaps joined into ranges."""
    ranges = []
    for start, length in blocks:
        if ranges and ranges[-1][0] + ranges[-1][1] >= start:
            ranges[-1][1] = max(ranges[-1][0] + ranges[-1][1], start + length) - ranges[-1][0]
        else:
            ranges.append([start, length])
    return ranges


def widened(ranges, before, length):
    """The ranges a check or a third reading reads for `ranges` of a memory of `length` bytes:
    each a little wider, so that none starts or ends where a request of `before` did (but at the
    memory's own ends)."""
    boundaries = {b[0] for b in before} | {b[0] + b[1] for b in before}
    wide = []
    for start, n in ranges:
        end = start + n
        while start > 0 and start in boundaries:
            start -= 1
        while end < length and end in boundaries:
            end += 1
        wide.append([start, end - start])
    return joined(wide)


def clean_reading(blocks):
    """The commands of a reading of `blocks` blocks on a clean line: "VE", then runs of blocks
    ("MR", k) each followed by the next probe, and a second probe after the last run."""
    probes = itertools.cycle(["VE", "WH"])
    out, run, b = [next(probes)], 4, 0
    while b < blocks:
        last = min(blocks, b + run)
        out += [("MR", k) for k in range(b, last)]
        out.append(next(probes))
        b, run = last, min(run * 2, MAX_RUN)
    return out + [next(probes)]


def upload_replies(pages, from_program):
    """The commands with replies of a clean firmware upload (the identification after "RB"
    from the program, the version probe, "PE", the pages, "PC", the identification after
    "RN"), each status followed by its probe ("WH" and "VE" in turn after the first "VE")."""
    out = ["WH"] if from_program else []
    out.append("VE")
    probe = 0
    for c in ["PE"] + ["PW%d" % k for k in range(pages)] + ["PC"]:
        out += [c, ("WH", "VE")[probe]]
        probe ^= 1
    return out + ["WH"]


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


N = (NONE, 0)  # a plain reply


def plain(n):
    return [N] * n


def version(generation, record_format):
    return "1.%d.1.%d" % (generation - 10, record_format - 10)


def reading_answers(memory, plan, wh, ve):
    """A script's answers to a clean reading of `memory` in the blocks of `plan`."""
    out = []
    for c in clean_reading(len(plan)):
        out.append(wh if c == "WH" else ve if c == "VE" else answer(block_reply(memory, *plan[c[1]])))
    return out


def checked_answers(memory, plan, ve):
    """A script's answers to a clean reading that another reading checks (the download's check,
    a third reading): "VE", then each block on its own exchange, no probe between."""
    return [ve] + [answer(block_reply(memory, *k)) for k in plan]


def main():
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "instrumentPort_fuzz")
    folder = sys.argv[1] if len(sys.argv) > 1 else default
    os.makedirs(folder, exist_ok=True)
    seeds = {}

    # A plain download and a record of every record format; generation 13 sends its table.
    profile = {10: 11, 11: 12, 12: 12, 13: 13, 14: 13, 15: 13, 16: 13}
    for f, g in profile.items():
        seeds["record%d-g%d" % (f, g)] = instrument(g, f, 0, image(46, f, references=f >= 14))
    # A format the program does not read.
    seeds["format17"] = instrument(13, 17, 0, image(10))

    # The download of 690 bytes (blocks of 256, 255 and 179) on generation 12: "MS" and "ML",
    # then VE, MR 0, MR 1, MR 2, WH, VE. A fault at `k` goes to the k-th reply of the reading.
    mem = image(46)
    plan = block_plan(0, len(mem), 0)
    reading = clean_reading(len(plan))
    pre = plain(2)

    def at(k, *faults):
        return pre + plain(k) + list(faults)

    mr = lambda b: reading.index(("MR", b))
    run_probe, last_probe = reading.index("WH"), len(reading) - 1

    # The steps back: a wrong sum in block 1 (block 0 is read again), a stray byte equal to block
    # 1's checksum (a clean exchange with other bytes: the checksum left on the line shows at
    # block 2), copies of a reply after the next request and on the idle line, silence, a late
    # checksum (then a byte behind block 2, in front of the probe), a reply cut before its
    # checksum, a reply after the program's patience, a reply in pieces, hang-ups.
    c1 = block_reply(mem, *plan[1])[-1]
    seeds["wrong-sum"] = instrument(12, 12, 0, mem, at(mr(1), (WRONG | 0x30, 17)))
    seeds["stray-checksum"] = instrument(12, 12, 0, mem, at(mr(1), (STRAY, c1)))
    seeds["copy-next"] = instrument(12, 12, 0, mem, at(mr(0), (COPY_NEXT, 0)))
    seeds["copy-idle"] = instrument(12, 12, 0, mem, at(mr(1), (COPY, 0)))
    seeds["copy-last"] = instrument(12, 12, 0, mem, at(mr(1), (COPY_NEXT, 3), (PAUSE, 120)))
    seeds["silent-block"] = instrument(12, 12, 0, mem, at(mr(1), (SILENCE, 0)))
    seeds["late-checksum"] = instrument(12, 12, 0, mem, at(mr(0), (PAUSE, 40), (GAP | 0x40, 255), (EXTRA, 7)))
    seeds["cut-checksum"] = instrument(12, 12, 0, mem, at(mr(2), (CUT, plan[2][1])))
    seeds["late-block"] = instrument(12, 12, 0, mem, at(mr(1), (LATE, 0)))
    seeds["trickle"] = instrument(12, 12, 0, mem, at(mr(0), (TRICKLE | 0x20, 15), (STRAY, 0x55)))
    seeds["hang-up"] = instrument(12, 12, 0, mem, at(mr(1), (HANG_UP, 100)))
    # (The program sees the line lost while it waits for a byte, or between two receives, as
    # the hang-up falls: a few more hang-ups late in a reply make the second likely, also
    # behind another reply that comes first, here a copy of block 0 of the second reading in
    # front of block 1's.)
    for b, v in ((1, 250), (2, 150)):
        seeds["hang-up-%d-%d" % (b, v)] = instrument(12, 12, 0, mem, at(mr(b), (HANG_UP, v)))
    for v in (50, 100):
        seeds["hang-up-behind-copy-%d" % v] = instrument(12, 12, ERASE, mem, at(len(reading) + 1, (COPY_NEXT, 0), (HANG_UP, v)))
    # A probe's answer with a stray byte in front (the run is read again), one cut short, and
    # the second probe after the last run behind (the run in step is not taken: all of it is
    # read again).
    seeds["probe-behind"] = instrument(12, 12, 0, mem, at(run_probe, (STRAY, 0x31)))
    seeds["probe-cut"] = instrument(12, 12, 0, mem, at(run_probe, (CUT, 3)))
    seeds["confirm-behind"] = instrument(12, 12, 0, mem, at(last_probe, (STRAY, ord("O"))))
    # A wrong sum in the second run of 7 blocks (MR 0-3, WH, MR 4-6): the first run, in step
    # but not yet taken, is read again with it.
    mem7 = image(110)
    reading7 = clean_reading(len(block_plan(0, len(mem7), 0)))
    seeds["pending-dropped"] = instrument(12, 12, 0, mem7, pre + plain(reading7.index(("MR", 5))) + [(WRONG | 0x10, 3)])
    # 10 failures in a row: the download gives up after wrong sums, after wrong sums and a
    # silent block.
    damaged = [(WRONG, 1)]  # the block, asked again at once (no probe: the bytes are checked)
    seeds["stays-damaged"] = instrument(12, 12, 0, mem, at(mr(0), *damaged * 10))
    seeds["gives-up-silent"] = instrument(12, 12, 0, mem, at(mr(0), *damaged * 9, (SILENCE, 0)))

    # The second reading before an erase (blocks of 253, 252, 251 and 90 where the first read
    # 256, 255, 254 and 81), the fresh "ML" and the erase; an erase refused; a second reading
    # that gives up.
    seeds["erase"] = instrument(13, 16, ERASE, image(46, 3, references=True))
    seeds["erase-refused"] = instrument(12, 15, ERASE, mem, [(REFUSE, 0)] * 20)  # only a status is refused
    # (the second reading's "VE" plain, its first block damaged ten times)
    seeds["verify-gives-up"] = instrument(12, 12, ERASE, mem, pre + plain(len(reading) + 1) + damaged * 10)
    # A memory of one block read a second time as two (180 bytes as 148 and 32; 2 bytes as 1 and
    # 1, where a length must repeat), and a long memory (4073 bytes: runs up to 16 blocks, read
    # again in lengths from 240 down to 226, then 256, 255 and 67).
    seeds["one-block-read-again"] = instrument(12, 12, ERASE, image(12))
    seeds["two-byte-memory"] = instrument(12, 12, ERASE, image(1)[:2])
    seeds["long-memory"] = instrument(12, 14, ERASE, image(223, 7, references=True))

    # The firmware upload of 3 pages. From the program: "RB", WH, then as from the boot loader:
    # VE, PE, WH, PW 0, VE, PW 1, WH, PW 2, VE, PC, WH, ("RN") WH.
    fw = 600
    up = plain(2)  # "MS", "ML" (an empty memory: nothing to download)
    boot = upload_replies(3, False)

    def up_at(k, *faults):
        return up + plain(k) + list(faults)

    seeds["upload"] = instrument(11, 10, UPLOAD, b"", up, fw)
    # A page refused once (sent again; a copy of its second status comes in front of the probe),
    # a late status, a copy on the idle line and a stray byte in front of the commit's status
    # (which the copy, when it comes that late, may stand in for), a status copied in front of its probe then a page
    # refused, a write error, a commit refused, a probe unanswered, the erase refused, and a boot
    # loader whose answer to "VE" has a stray byte in front (the probes are WH alone).
    seeds["upload-refused-page"] = instrument(11, 10, UPLOAD | BOOT, b"", up_at(boot.index("PW1"), (REFUSE, 0), N, (COPY_NEXT, 0)), fw)
    seeds["upload-late-status"] = instrument(11, 10, UPLOAD | BOOT, b"",
                                             up_at(boot.index("PW0"), (PAUSE, 80), N, (COPY, 3), N, N, (EXTRA, ord("E"))), fw)
    seeds["upload-status-copied"] = instrument(11, 10, UPLOAD | BOOT, b"", up_at(boot.index("PW0"), (COPY_NEXT, 0), N, (REFUSE, 0)), fw)
    seeds["upload-write-error"] = instrument(11, 10, UPLOAD | BOOT, b"", up_at(boot.index("PW1"), (WRITE_ERROR, 0)), fw)
    seeds["upload-commit-refused"] = instrument(11, 10, UPLOAD | BOOT, b"", up_at(boot.index("PC"), (REFUSE, 0)), fw)
    seeds["upload-probe-silent"] = instrument(11, 10, UPLOAD | BOOT, b"", up_at(boot.index("PW0") + 1, (SILENCE, 0)), fw)
    seeds["upload-erase-refused"] = instrument(11, 10, UPLOAD | BOOT, b"", up_at(boot.index("PE"), (REFUSE, 0)), fw)
    seeds["upload-boot-no-version"] = instrument(11, 10, UPLOAD | BOOT, b"", up_at(0, (STRAY, ord("x"))), fw)

    # An image no record reads (kept as it came), a table cut short, and other line settings
    # (one does not apply, one a reopen refuses).
    seeds["unreadable-image"] = instrument(12, 12, 0, bytes([0xEE]) * 300)
    seeds["table-cut"] = instrument(13, 13, 0, image(10), [N, N, (CUT, 40)])
    for setting in (1, 2, 3, 4, 5, 6, 7):
        seeds["line-setting%d" % setting] = instrument(13, 16, ERASE | UPLOAD | setting << 3, image(20, 1), (), 300)

    # Scripts: answers as they stand; every command that has an answer takes the next one.
    wh, ve = answer(text("Verdanix-0001")), answer(text(version(11, 10)))
    boot_wh, boot_ve, ok = answer(text("Verdanix-Boot")), answer(text("0.9.0.1")), answer(b"OK")
    start = [answer(text("8192")), answer(text("0"))]  # "MS", "ML" before an upload
    #  A memory size of 300 digits (the text is cut) and one below the last address.
    seeds["script-long-size"] = script(11, 10, 0, [answer(b"1" * 300 + b"\0"), answer(text("0"))])
    seeds["script-small-size"] = script(11, 10, 0, [answer(text("10")), answer(text("30"))] +
                                        reading_answers(image(2), block_plan(0, 30, 0), wh, ve))
    x, y = image(40, 0), image(40, 5)  # 600 bytes: blocks of 256, 255 and 89
    p = block_plan(0, len(x), 0)
    mr = lambda m, b: answer(block_reply(m, *p[b]))
    size = [answer(text("8192")), answer(text(str(len(x))))]
    #  A run whose probe (WH) has a byte in front: an answer damaged, so the bytes are checked
    #  from there, and the blocks are read again each on its own exchange once the line is calm.
    #  Then the second reading that checks them: here the line is gone by then (the check fails,
    #  and the user is told the bytes may be damaged).
    again = [mr(x, 0), mr(x, 1), mr(x, 2)]
    seeds["script-run-again"] = script(11, 10, 0, size + [ve, mr(x, 0), mr(x, 1), mr(x, 2),
                                                          answer(b"\x05" + text("Verdanix-0001"))] + again)
    #  A probe (WH) answered as the other one (a late answer): no answer, read again.
    seeds["script-probe-late"] = script(11, 10, 0, size + [ve, mr(x, 0), mr(x, 1), mr(x, 2), ve] + again)
    #  A second reading before the erase (blocks of 254, 253 and 93) that agrees, followed by the
    #  fresh "ML" and the erase (its "OK" confirmed by a "VE"), and by an "ML" of a memory that
    #  grew since (no erase). One that differs in every block: the three are read a third time
    #  in one plan (252, 251 and 97), and each keeps what two readings agree on: block 0 the
    #  first's, block 1 the second's, block 2 none (its bytes are named; no erase).
    q = plan_ranges(widened([[0, len(x)]], p, len(x)), p)  # the check before an erase
    download = size + reading_answers(x, p, wh, ve)
    seeds["script-erase"] = script(11, 10, ERASE, download + checked_answers(x, q, ve) + [answer(text(str(len(x)))), ok, ve])
    seeds["script-erase-grown"] = script(11, 10, ERASE, download + checked_answers(x, q, ve) +
                                         [answer(text(str(len(x) + 5)))])
    z = image(40, 9)
    t = b"".join(m[a:a + length] for (a, length), m in zip(p, (x, y, z)))  # what the third reading reads
    third = checked_answers(t, plan_ranges(widened(joined(p), p + q, len(x)), p + q), ve)
    seeds["script-verify-differs"] = script(11, 10, ERASE, download + checked_answers(y, q, ve) + third)
    #  The same readings after a download without the erase whose probe was damaged: checked from
    #  the damaged answer on (all of it here), and the bytes no two readings agree on named.
    seeds["script-check-damaged"] = script(11, 10, 0, size + [ve, mr(x, 0), mr(x, 1), mr(x, 2),
                                                               answer(b"\x05" + text("Verdanix-0001"))] + again +
                                           checked_answers(y, q, ve) + third)
    #  Sizes that are no sizes; a block answered late, one split, a copy of the answer before in
    #  place of the last block's, silence, then the hang-up.
    seeds["script-odd-blocks"] = script(12, 11, 0, [SILENT, answer(text("-5")), answer(text("99999999999"))])
    seeds["script-silence"] = script(11, 10, 0, size + [ve, answer(block_reply(x, *p[0]), 60),
                                                        answer(block_reply(x, *p[1]), 30, split=100), COPY_BEFORE, SILENT, HANG])
    #  The line hangs up while a block is on its way, and while the line settles after two
    #  probes that came behind.
    seeds["script-lost-block"] = script(11, 10, 0, size + [ve, answer(block_reply(x, *p[0])[:100])])
    behind = answer(b"\x05" + text("Verdanix-0001")), answer(b"\x05" + text(version(11, 10)))
    seeds["script-lost-settling"] = script(11, 10, 0, size + [ve, answer(block_reply(y, *p[0])[:-1] + b"\x00")] + list(behind))
    #  Statuses of an upload of 3 pages from the boot loader (VE, PE, WH, then each page and the
    #  commit with its probe): "OK" with "ER" behind it and "ER" with "OK" behind it (the statuses
    #  differ: the page is sent again), the commit's "OK" twice, the identification after the
    #  restart.
    seeds["script-statuses"] = script(11, 10, UPLOAD | BOOT, start + [boot_ve, ok, boot_wh,
                                                                     answer(b"OKER"), boot_ve, ok, boot_wh,
                                                                     answer(b"EROK"), boot_ve, ok, boot_wh,
                                                                     ok, boot_ve, answer(b"OKOK"), boot_wh, wh], fw)
    #  An "ER" in front of a probe's answer, late (page 0 is sent again); zero bytes before a
    #  status and after one; an "ER" behind a probe's answer, taken for the next page's status
    #  (its own "OK" in front of the probe: page 2 is sent again).
    seeds["script-status-after"] = script(11, 10, UPLOAD | BOOT, start + [boot_ve, ok, boot_wh,
                                                                         ok, answer(b"ER" + text("0.9.0.1"), 60),
                                                                         answer(b"\0OK"), boot_wh,
                                                                         answer(b"OK\0"), answer(text("0.9.0.1") + b"ER"),
                                                                         ok, boot_wh, ok, boot_ve,
                                                                         ok, boot_wh, wh], fw)
    #  A status whole before its page could have crossed the line (the exchanges before it took
    #  their time on the line: the page is sent again), on a page of 4 bytes.
    slow = lambda a: answer(a, 5)
    seeds["script-early-status"] = script(11, 10, UPLOAD | BOOT, [slow(text("8192")), slow(text("0")), slow(text("0.9.0.1")), ok,
                                                                 slow(text("Verdanix-Boot")), ok, slow(text("0.9.0.1")),
                                                                 answer(b"OK", 60), slow(text("Verdanix-Boot")),
                                                                 slow(b"OK"), slow(text("0.9.0.1")), slow(text("Verdanix-0001"))], 4)
    #  Four probes after a page unanswered: the answers are out of step, the upload ends.
    seeds["script-probes-silent"] = script(11, 10, UPLOAD | BOOT, start + [boot_ve, ok, boot_wh, ok] + [SILENT] * 4 + [boot_wh], 4)
    #  An upload from the program whose line hung up at "ML": after "RB" the port cannot be
    #  opened again.
    seeds["script-gone-before-restart"] = script(11, 10, UPLOAD, [answer(text("8192")), HANG], fw)
    #  An upload from the program ("RB", WH) whose instrument stays in its boot loader.
    seeds["script-stays-boot"] = script(11, 10, UPLOAD, start + [boot_wh, boot_ve, ok, boot_wh,
                                                                 answer(b"OK", 60), boot_ve, ok, boot_wh, ok, boot_ve,
                                                                 ok, boot_wh, boot_wh], fw)
    seeds["script-table"] = script(13, 16, 0, [answer(text("8192")), answer(text("30")),
                                               answer(b"\x01Wheat\0Leaf\0N\0Verdanix\x001.0\0\x01" + bytes(16) + b"\x00")] +
                                   reading_answers(image(2), block_plan(0, 30, 0), wh, answer(text(version(13, 16)))))

    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    # In the seed folder itself, seeds of an earlier reading are removed.
    removed = []
    if os.path.abspath(folder) == default:
        for name in sorted(os.listdir(folder)):
            if name not in seeds and os.path.isfile(os.path.join(folder, name)):
                os.remove(os.path.join(folder, name))
                removed.append(name)
    print("%d seeds in %s%s" % (len(seeds), folder, " (removed: %s)" % ", ".join(removed) if removed else ""))


if __name__ == "__main__":
    main()
