#!/usr/bin/env python3
"""A scanner that sends random bytes for a minute, as fast as the serial port takes them: no
crash, every barcode the hosts get is 1..1023 characters of 0x20..0x80 in the order the
bytes make them (the port server's queue keeps at most 1,000 and drops the oldest, so some
are missing, and its log counts them), the memory of the host holding the port server stays
flat, and afterwards a normal scan arrives.

The port server sends two barcodes a second and keeps at most 1,000 waiting: the noise of a
minute (tens of thousands of short barcodes) overflows it, the oldest are dropped and the
log says so. The hosts get an in-order selection of the barcodes the bytes make, none twice.
The normal scan arrives through the other host, which takes the port over when the holder
stops and its queue goes with it."""
import os
import random
import time
import unittest

import reliability_support as rs
from reliability_support import ms

ARGS = None
COM = 42
NOISE_SECONDS = 60
# The reader takes whatever waits in one read, so a pty takes megabytes of noise a second; what
# is written is checked below barcode by barcode, so the noise also ends at this size (still
# hundreds of thousands of barcodes, far beyond the queue).
NOISE_BYTES = 4 * 1024 * 1024
# Generous: the bounded queue holds at most 1,000 barcodes of at most 1,023 characters.
GROWTH_LIMIT_KB = 32 * 1024
QUEUE_FULL = "Port server: barcode queue full (1000 waiting); "


def first_out_of_order(got, expected):
    """The index of the first of got that is not in expected after the one before it (got is
    then not an in-order selection of expected), or None."""
    at = 0
    for i, text in enumerate(got):
        try:
            at = expected.index(text, at) + 1
        except ValueError:
            return i
    return None


class LineNoiseTest(unittest.TestCase):
    def test_random_bytes_at_full_rate(self):
        tcp_port = ms.free_tcp_port()
        cable = ms.SerialCable(COM).start()
        self.addCleanup(cable.stop)
        sections = {1: rs.settings(COM)}
        hosts = []
        for name in ("holder", "other"):
            h = ms.Host(ARGS.host, tcp_port, sections, ("--seconds", "600"), name=name)
            self.addCleanup(h.close)
            hosts.append(h)
            h.wait_ready()
            if name == "holder":
                ms.wait_server([h], cable)
                ms.wait_listener(tcp_port)
        holder, other = hosts
        ms.wait_clients(tcp_port, 2)
        cable.scan("BEFORE-NOISE")
        for h in hosts:
            h.wait_event("BEFORE-NOISE")
        before = rs.snapshot(holder.unix_pid)

        rng = random.Random(11)
        noise = bytearray()
        started = time.monotonic()
        while time.monotonic() - started < NOISE_SECONDS and len(noise) < NOISE_BYTES:
            chunk = rng.randbytes(4096)
            written = os.write(cable.scanner_fd, chunk)
            noise += chunk[:written]
        took = time.monotonic() - started
        rs.wait_cable_drained(cable)
        after = rs.snapshot(holder.unix_pid)
        self.assertTrue(all(h.is_running() for h in hosts), "a host ended")
        self.assertIs(ms.find_server(hosts, cable), holder)

        queued = rs.cut_barcodes(bytes(noise))
        growth = after["RssAnon"] - before["RssAnon"]
        rs.report("line noise: %d bytes in %.1f s (%.0f bytes/s) make %d barcodes; holder CPU "
                  "%.1f s; VmRSS %d -> %d kB, private %d -> %d kB (%.0f bytes per queued "
                  "barcode), fds %d -> %d, threads %d -> %d" %
                  (len(noise), took, len(noise) / took, len(queued),
                   after["cpu"] - before["cpu"], before["VmRSS"], after["VmRSS"],
                   before["RssAnon"], after["RssAnon"], growth * 1024.0 / max(1, len(queued)),
                   before["fds"], after["fds"], before["Threads"], after["Threads"]))
        self.assertLess(growth, GROWTH_LIMIT_KB)

        # What arrived so far: well-formed, and some of the barcodes the bytes make, in their
        # order, none twice.
        expected = [rs.as_host_text(b) for b in queued]
        for h in hosts:
            got = h.barcodes()
            self.assertEqual(got[0], "BEFORE-NOISE")
            got = got[1:]
            bad = [t for t in got if not 1 <= len(t) <= rs.MAX_TEXT or rs.host_bytes(t) is None
                   or not all(rs.is_barcode_byte(b) for b in rs.host_bytes(t))]
            self.assertEqual(bad, [], h.name)
            wrong = first_out_of_order(got, expected)
            self.assertIsNone(wrong, "%s: %r (number %s) is not the barcodes' order" % (
                h.name, got[wrong][:40] if wrong is not None else None, wrong))
            rs.report("line noise: %s got %d of them in order" % (h.name, len(got)))
        overflow = [t for t in ms.log_texts(holder.dir) if "barcode queue full" in t]
        # One line per overflow episode, not one per dropped barcode (a stall of the noise may
        # split the minute into a few episodes).
        self.assertLess(len(overflow), 10, holder.log())

        done_ms, ended = holder.stop_cleanly()
        rs.report("line noise: the holder stopped with its queue full: Done took %d ms, the "
                  "process ended after %.0f ms" % (done_ms, ended * 1000))
        self.assertIn(QUEUE_FULL, holder.log())

        ms.wait_server([other], cable, timeout=30)
        ms.wait_clients(tcp_port, 1)
        cable.scan("AFTER-NOISE")
        other.wait_event("AFTER-NOISE", timeout=30)


def setUpModule():
    ms.use_registration(ARGS.dll)


if __name__ == "__main__":
    ms.unittest_main(globals())
