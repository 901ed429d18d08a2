#!/usr/bin/env python3
"""Soak: thousands of barcodes from a simulated scanner, with random pauses and bursts, reach
three host processes through the port server that one of them holds: none lost, none
doubled, the same order everywhere.

Paced (the default), the port server sends at most one barcode per 500 ms, so N barcodes take
at least N/2 s. With --fast every host has FastDelivery=1 and acknowledges each event at once,
as a quick application does: 10,000 barcodes by default, mostly a few milliseconds apart.
With --dll it makes a Wine prefix of its own and registers the DLL there; without, it uses the
prefix and registration of the test run.

    soak_test.py --host morvikhost.exe [--fast] [--dll Morvik.dll] [--count N] [--seed S]"""
import argparse
import contextlib
import os
import random
import sys
import time

import morvik_system as kit

COM = kit.com_numbers("reliability_soak")[0]
HOSTS = 3
FAST_KEYS = {"FastDelivery": 1}


# A pause that lasts until every host has every barcode written so far: every queue drained.
DRAIN = None


class Paced:
    name = "soak"
    count = 2000
    # No event in any host for this long while barcodes are missing: the system is stuck.
    stall_seconds = 60
    poll = 0.5

    @staticmethod
    def burst(rng):
        return rng.randint(2, 25) if rng.random() < 0.05 else 1

    @staticmethod
    def pause(rng, n):
        """0..0.9 s per barcode: on average a little faster than the server sends, so its
        queue fills and empties."""
        return rng.uniform(0.0, 0.9) * n


class Fast:
    name = "fast soak"
    count = 10000
    stall_seconds = 30
    poll = 0.2

    @staticmethod
    def burst(rng):
        return rng.randint(2, 50) if rng.random() < 0.1 else 1

    @staticmethod
    def pause(rng, n):
        """Mostly a few milliseconds, now and then until every queue has drained."""
        return DRAIN if rng.random() < 0.005 else rng.uniform(0.0, 0.004)


def scan_plan(seed, count, mode=Paced):
    """(bytes to write, pause after them, barcodes written with them and before) in order, and
    the barcodes they carry: single barcodes and now and then a burst in one write, with the
    mode's pauses."""
    rng = random.Random(seed)
    stream = kit.BarcodeStream(seed)
    writes, barcodes = [], []
    while len(barcodes) < count:
        n = min(count - len(barcodes), mode.burst(rng))
        chunk = b""
        for _ in range(n):
            code = stream.barcode()
            barcodes.append(code)
            chunk += code + stream.terminator()
        writes.append((chunk, mode.pause(rng, n), len(barcodes)))
    return writes, barcodes


def run(args):
    mode = Fast if args.fast else Paced
    count = args.count or mode.count
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    kit.report("%s: seed %d (rerun with --seed %d), %d barcodes, %d hosts" %
              (mode.name, seed, seed, count, HOSTS))
    writes, barcodes = scan_plan(seed, count, mode)
    sentinel = b"SOAK-END-%d" % seed
    expected = [kit.as_host_text(b) for b in barcodes + [sentinel]]
    long_ones = sum(len(b) > 60 for b in barcodes)
    kit.report("%s: %d writes, %d barcodes longer than 60 characters, %d bytes in all" %
              (mode.name, len(writes), long_ones, sum(len(w) for w, _, _ in writes)))

    prefix_name = "fastsoak" if args.fast else "soak"
    with kit.private_prefix(prefix_name) if args.dll else contextlib.nullcontext():
        kit.use_registration(args.dll)
        tcp_port = kit.free_tcp_port()
        sections = {1: kit.settings(COM)}
        hosts = []
        with kit.SerialCable(COM) as cable:
            try:
                for i in range(HOSTS):
                    h = kit.Host(args.host, tcp_port, sections, ("--seconds", "86400"),
                                name="host%d" % (i + 1), kesto=FAST_KEYS if args.fast else None)
                    hosts.append(h)
                    h.wait_ready()
                    if i == 0:
                        kit.wait_server([h], cable)
                        kit.wait_listener(tcp_port)
                kit.wait_clients(tcp_port, HOSTS)
                holder = kit.find_server(hosts, cable)
                assert holder is hosts[0], "the port server is not in the first host"
                before = kit.snapshot(holder.unix_pid)

                started = time.time()
                # Pauses against one clock: on a loaded machine each sleep overshoots, and the
                # overshoots must not add up to minutes.
                due = time.monotonic()
                drains = 0
                for chunk, pause, so_far in writes:
                    cable.write(chunk)
                    if pause is DRAIN:
                        # Waits on the hosts, not on time: as long as a loaded machine needs.
                        kit.wait_progress(lambda: all(h.event_count() >= so_far for h in hosts),
                                          kit.events_of(hosts), mode.stall_seconds,
                                          "every host to have %d barcodes" % so_far, poll=0.02)
                        drains += 1
                        due = time.monotonic()
                        continue
                    due += pause
                    time.sleep(max(0.0, due - time.monotonic()))
                cable.scan(sentinel)
                written = time.time()
                kit.report("%s: all written after %.0f s (%d waits for every queue to drain)" %
                           (mode.name, written - started, drains))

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
                    assert time.monotonic() - moved < mode.stall_seconds, \
                        "no event for %d s; events per host %s of %d" % (
                            mode.stall_seconds, counts, len(expected))
                    time.sleep(mode.poll)
                finished = time.time()
                after = kit.snapshot(holder.unix_pid)
                assert kit.find_server(hosts, cable) is holder, "the port server moved"

                failures = []
                for h in hosts:
                    got = h.barcodes()
                    if got != expected:
                        failures.append("%s: %s" % (h.name, describe_difference(got, expected)))
                for h in hosts:
                    try:
                        h.stop_cleanly()
                    except kit.HostError as e:
                        failures.append(str(e))
                last_event = max(e.epoch_ms for h in hosts for e in h.events()) / 1000.0
                kit.report("%s: %d barcodes in every host after %.0f s (paced floor %.0f s); last "
                          "event %.1f s after the last write" %
                          (mode.name, len(expected), finished - started, len(expected) / 2.0,
                           last_event - written))
                kit.report(mode.name + ": holder VmRSS %d -> %d kB, private %d -> %d kB, fds %d -> %d, "
                          "threads %d -> %d" % (before["VmRSS"], after["VmRSS"], before["RssAnon"],
                                                after["RssAnon"], before["fds"], after["fds"],
                                                before["Threads"], after["Threads"]))
                if failures:
                    raise AssertionError("seed %d:\n%s" % (seed, "\n".join(failures)))
            except AssertionError as e:
                # What each host got and what its log says: a stall and a loss look alike here.
                raise AssertionError("%s\n%s" % (e, "\n".join(
                    "%s: %d events\n%s" % (h.name, h.event_count(), h.log()) for h in hosts))) from None
            finally:
                for h in hosts:
                    h.close()
    kit.report("%s: passed (seed %d)" % (mode.name, seed))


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
    parser.add_argument("--fast", action="store_true", help="FastDelivery=1 in every host")
    parser.add_argument("--count", type=int, help="default 2,000 paced, 10,000 fast")
    parser.add_argument("--seed", type=int)
    args = parser.parse_args()
    args.host = os.path.abspath(args.host)
    args.dll = args.dll and os.path.abspath(args.dll)
    try:
        run(args)
    except AssertionError as e:
        kit.report("soak: FAILED: %s" % e)
        sys.exit(1)
