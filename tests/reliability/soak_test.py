#!/usr/bin/env python3
"""Soak: thousands of barcodes from a simulated scanner, with random pauses and bursts, reach
three host processes through the port server that one of them holds: none lost, none
doubled, the same order everywhere.

The port server sends at most one barcode per 500 ms, so N barcodes take at least N/2 s.
With --dll it makes a Wine prefix of its own and registers the DLL there (the long run's
soak); without, it uses the prefix and registration of the test run.

    soak_test.py --host morvikhost.exe [--dll Morvik.dll] [--count N] [--seed S]"""
import argparse
import contextlib
import os
import random
import sys
import time

import reliability_support as rs
from reliability_support import ms

COM = 40
HOSTS = 3
# No event in any host for this long while barcodes are missing: the system is stuck.
STALL_SECONDS = 60


def scan_plan(seed, count):
    """(bytes to write, pause after them) in order, and the barcodes they carry. Pauses
    of 0..0.9 s per barcode and now and then a burst of 2..25 barcodes in one write: on
    average a little faster than the server sends, so its queue fills and empties."""
    rng = random.Random(seed)
    stream = rs.BarcodeStream(seed)
    writes, barcodes = [], []
    while len(barcodes) < count:
        n = min(count - len(barcodes), rng.randint(2, 25) if rng.random() < 0.05 else 1)
        chunk = b""
        for _ in range(n):
            code = stream.barcode()
            barcodes.append(code)
            chunk += code + stream.terminator()
        writes.append((chunk, rng.uniform(0.0, 0.9) * n))
    return writes, barcodes


def run(args):
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    rs.report("soak: seed %d (rerun with --seed %d), %d barcodes, %d hosts" %
              (seed, seed, args.count, HOSTS))
    writes, barcodes = scan_plan(seed, args.count)
    sentinel = b"SOAK-END-%d" % seed
    expected = [rs.as_host_text(b) for b in barcodes + [sentinel]]
    long_ones = sum(len(b) > 60 for b in barcodes)
    rs.report("soak: %d writes, %d barcodes longer than 60 characters, %d bytes in all" %
              (len(writes), long_ones, sum(len(w) for w, _ in writes)))

    with rs.private_prefix("soak") if args.dll else contextlib.nullcontext():
        ms.use_registration(args.dll)
        tcp_port = ms.free_tcp_port()
        sections = {1: rs.settings(COM)}
        hosts = []
        with ms.SerialCable(COM) as cable:
            try:
                for i in range(HOSTS):
                    h = ms.Host(args.host, tcp_port, sections, ("--seconds", "86400"),
                                name="host%d" % (i + 1))
                    hosts.append(h)
                    h.wait_ready()
                    if i == 0:
                        ms.wait_server([h], cable)
                        ms.wait_listener(tcp_port)
                ms.wait_clients(tcp_port, HOSTS)
                holder = ms.find_server(hosts, cable)
                assert holder is hosts[0], "the port server is not in the first host"
                before = rs.snapshot(holder.unix_pid)

                started = time.time()
                for chunk, pause in writes:
                    cable.write(chunk)
                    time.sleep(pause)
                cable.scan(sentinel)
                written = time.time()
                rs.report("soak: all written after %.0f s" % (written - started))

                # Progress, not a fixed deadline: fail when nothing moves for a minute.
                seen, moved = -1, time.monotonic()
                while True:
                    counts = [len(h.events()) for h in hosts]
                    if all(expected[-1] in h.barcodes() for h in hosts):
                        break
                    if sum(counts) != seen:
                        seen, moved = sum(counts), time.monotonic()
                    for h in hosts:
                        assert h.is_running(), "%s ended:\n%s" % (h.name, h.log())
                    assert time.monotonic() - moved < STALL_SECONDS, \
                        "no event for %d s; events per host %s of %d" % (
                            STALL_SECONDS, counts, len(expected))
                    time.sleep(0.5)
                finished = time.time()
                after = rs.snapshot(holder.unix_pid)
                assert ms.find_server(hosts, cable) is holder, "the port server moved"

                failures = []
                for h in hosts:
                    got = h.barcodes()
                    if got != expected:
                        failures.append("%s: %s" % (h.name, describe_difference(got, expected)))
                for h in hosts:
                    try:
                        h.stop_cleanly()
                    except ms.HostError as e:
                        failures.append(str(e))
                last_event = max(e.epoch_ms for h in hosts for e in h.events()) / 1000.0
                rs.report("soak: %d barcodes in every host after %.0f s (floor %.0f s); last "
                          "event %.0f s after the last write" %
                          (len(expected), finished - started, len(expected) / 2.0,
                           last_event - written))
                rs.report("soak: holder VmRSS %d -> %d kB, private %d -> %d kB, fds %d -> %d, "
                          "threads %d -> %d" % (before["VmRSS"], after["VmRSS"], before["RssAnon"],
                                                after["RssAnon"], before["fds"], after["fds"],
                                                before["Threads"], after["Threads"]))
                if failures:
                    raise AssertionError("seed %d:\n%s" % (seed, "\n".join(failures)))
            finally:
                for h in hosts:
                    h.close()
    rs.report("soak: passed (seed %d)" % seed)


def describe_difference(got, expected):
    for i, (g, e) in enumerate(zip(got, expected)):
        if g != e:
            return ("%d events of %d; first difference at %d: got %r, expected %r" %
                    (len(got), len(expected), i, g[:40], e[:40]))
    if len(got) < len(expected):
        return "only %d of %d; missing from %r" % (len(got), len(expected), expected[len(got)][:40])
    return "%d extra events after all %d: %r" % (len(got) - len(expected), len(expected),
                                                 got[len(expected)][:40])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--dll", help="a Wine prefix of its own with this DLL registered")
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--seed", type=int)
    args = parser.parse_args()
    args.host = os.path.abspath(args.host)
    args.dll = args.dll and os.path.abspath(args.dll)
    try:
        run(args)
    except AssertionError as e:
        rs.report("soak: FAILED: %s" % e)
        sys.exit(1)
