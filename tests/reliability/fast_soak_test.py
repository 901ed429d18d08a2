#!/usr/bin/env python3
"""Soak with FastDelivery=1 in every host: 10,000 barcodes from a simulated scanner, in
random bursts and pauses, reach three host processes through the port server that one of
them holds: none lost, none doubled, the same order everywhere. The hosts acknowledge each
event at once, as a quick application does.

Runs in a Wine prefix of its own, like the paced soak.

    fast_soak_test.py --host morvikhost.exe --dll Morvik.dll [--count N] [--seed S]"""
import argparse
import os
import random
import sys
import time

import reliability_support as rs
from reliability_support import ms
from soak_test import describe_difference

COM = 43
HOSTS = 3
FAST = ("FastDelivery=1",)
# No event in any host for this long while barcodes are missing: the system is stuck.
STALL_SECONDS = 30


def scan_plan(seed, count):
    """(bytes to write, pause after them) in order, and the barcodes they carry. Mostly
    single barcodes a few milliseconds apart, now and then a burst of 2..50 in one write and
    now and then a pause of up to a second in which every queue drains."""
    rng = random.Random(seed)
    stream = rs.BarcodeStream(seed)
    writes, barcodes = [], []
    while len(barcodes) < count:
        n = min(count - len(barcodes), rng.randint(2, 50) if rng.random() < 0.1 else 1)
        chunk = b""
        for _ in range(n):
            code = stream.barcode()
            barcodes.append(code)
            chunk += code + stream.terminator()
        pause = rng.uniform(0.2, 1.0) if rng.random() < 0.02 else rng.uniform(0.0, 0.004)
        writes.append((chunk, pause))
    return writes, barcodes


def run(args):
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    rs.report("fast soak: seed %d (rerun with --seed %d), %d barcodes, %d hosts" %
              (seed, seed, args.count, HOSTS))
    writes, barcodes = scan_plan(seed, args.count)
    sentinel = b"FAST-SOAK-END-%d" % seed
    expected = [rs.as_host_text(b) for b in barcodes + [sentinel]]

    with rs.private_prefix("fastsoak"):
        ms.register_dll(args.dll, "morvik-fastsoak")
        tcp_port = ms.free_tcp_port()
        sections = {1: rs.settings(COM)}
        hosts = []
        with ms.SerialCable(COM) as cable:
            try:
                for i in range(HOSTS):
                    h = ms.Host(args.host, tcp_port, sections, ("--seconds", "86400"),
                                name="host%d" % (i + 1), kesto=FAST)
                    hosts.append(h)
                    h.wait_ready()
                    if i == 0:
                        ms.wait_server([h], cable)
                        ms.wait_listener(tcp_port)
                ms.wait_clients(tcp_port, HOSTS)
                holder = ms.find_server(hosts, cable)
                assert holder is hosts[0], "the port server is not in the first host"

                started = time.time()
                # Pauses against one clock: on a loaded machine each sleep overshoots, and the
                # overshoots must not add up to minutes.
                due = time.monotonic()
                for chunk, pause in writes:
                    cable.write(chunk)
                    due += pause
                    time.sleep(max(0.0, due - time.monotonic()))
                cable.scan(sentinel)
                written = time.time()
                rs.report("fast soak: all written after %.1f s" % (written - started))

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
                    time.sleep(0.2)
                finished = time.time()
                assert ms.find_server(hosts, cable) is holder, "the port server moved"

                failures = []
                for h in hosts:
                    got = h.barcodes()
                    if got != expected:
                        failures.append("%s: %s" % (h.name, describe_difference(got, expected)))
                for h in hosts:
                    h.interrupt()
                for h in hosts:
                    code = h.wait_exit(timeout=60)
                    done = h.done()
                    if code != 0 or done is None or done[4] != "0x00000000":
                        failures.append("%s: exit %s, DONE %s" % (h.name, code, done))
                dones = [int(h.done()[3]) for h in hosts if h.done()]
                rs.report("fast soak: %d barcodes in every host %.1f s after the first write, "
                          "%.1f s after the last; Done %s ms" %
                          (len(expected), finished - started, finished - written, dones))
                if failures:
                    raise AssertionError("seed %d:\n%s" % (seed, "\n".join(failures)))
            finally:
                for h in hosts:
                    h.close()
    rs.report("fast soak: passed (seed %d)" % seed)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--seed", type=int)
    args = parser.parse_args()
    args.host = os.path.abspath(args.host)
    args.dll = os.path.abspath(args.dll)
    try:
        run(args)
    except AssertionError as e:
        rs.report("fast soak: FAILED: %s" % e)
        sys.exit(1)
