#!/usr/bin/env python3
"""A scanner that sends random bytes as fast as the serial port takes them, well past the
moment the port server's queue overflows: no crash, every barcode the hosts get is 1..1023
characters of 0x20..0x80 in the order the bytes make them (the port server's queue keeps at
most 1,000 and drops the oldest, so some are missing, and its log counts them), the memory
of the host holding the port server stays flat once the queue is full, and afterwards a
normal scan arrives.

The port server sends two barcodes a second and keeps at most 1,000 waiting: a second of
noise (tens of thousands of short barcodes) overflows it, the oldest are dropped and the
log says so. The hosts get an in-order selection of the barcodes the bytes make, none twice.
The normal scan arrives through the other host, which takes the port over when the holder
stops and its queue goes with it."""
import random
import time
import unittest

import morvik_system as kit

ARGS = None
COM = kit.com_numbers("reliability_line_noise")[0]
# Noise goes on this long after the overflow: the memory is measured over this time, when the
# queue is full and every new barcode drops an old one.
FULL_SECONDS = 20
# The holder's private memory may grow by this much while the queue is full (its heap settles)
# plus this much per barcode cut meanwhile: a leak of the smallest allocation (16 bytes) per
# barcode passes neither.
SETTLE_KB = 128
LEAK_BYTES_PER_BARCODE = 4
# The reader takes whatever waits in one read, so a pty takes megabytes of noise a second; what
# is written is cut again below barcode by barcode, so the noise while full also ends at this size.
NOISE_BYTES = 4 * 1024 * 1024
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
        tcp_port = kit.free_tcp_port()
        cable = kit.SerialCable(COM).start()
        self.addCleanup(cable.stop)
        sections = {1: kit.settings(COM)}
        hosts = []
        for name in ("holder", "other"):
            h = kit.Host(ARGS.host, tcp_port, sections, ("--seconds", "600"), name=name)
            self.addCleanup(h.close)
            hosts.append(h)
            h.wait_ready()
            if name == "holder":
                kit.wait_server([h], cable)
                kit.wait_listener(tcp_port)
        holder, other = hosts
        kit.wait_clients(tcp_port, 2)
        cable.scan("BEFORE-NOISE")
        for h in hosts:
            h.wait_event("BEFORE-NOISE")
        before = kit.snapshot(holder.unix_pid)

        rng = random.Random(11)
        started = time.monotonic()

        # Enough to overflow the queue, then more while it is full.
        noise = kit.send_until(cable, lambda: rng.randbytes(4096), kit.overflows_queue)
        kit.wait_cable_drained(cable)
        full = kit.snapshot(holder.unix_pid)
        full_from = len(noise)
        full_since = time.monotonic()
        noise += kit.send_until(cable, lambda: rng.randbytes(4096),
                                lambda w: time.monotonic() - full_since >= FULL_SECONDS
                                or len(w) >= NOISE_BYTES)
        kit.wait_cable_drained(cable)
        noise_seconds = time.monotonic() - started
        after = kit.snapshot(holder.unix_pid)
        self.assertTrue(all(h.is_running() for h in hosts), "a host ended")
        self.assertIs(kit.find_server(hosts, cable), holder)

        queued = kit.cut_barcodes(bytes(noise))
        while_full = len(kit.cut_barcodes(bytes(noise[full_from:])))
        growth = after["RssAnon"] - full["RssAnon"]
        kit.report("line noise: %d bytes in %.0f s (%.0f bytes/s) make %d barcodes, %d of them "
                   "with the queue full; holder CPU %.1f s; VmRSS %d -> %d -> %d kB, private "
                   "%d -> %d -> %d kB (%+.1f bytes per barcode while full), fds %d -> %d, "
                   "threads %d -> %d" %
                   (len(noise), noise_seconds, len(noise) / noise_seconds, len(queued), while_full,
                    after["cpu"] - before["cpu"], before["VmRSS"], full["VmRSS"], after["VmRSS"],
                    before["RssAnon"], full["RssAnon"], after["RssAnon"],
                    growth * 1024.0 / max(1, while_full),
                    before["fds"], after["fds"], before["Threads"], after["Threads"]))
        self.assertLess(growth, SETTLE_KB + LEAK_BYTES_PER_BARCODE * while_full / 1024.0,
                        "the holder's memory grows with the barcodes while its queue is full")

        # What arrived so far: well-formed, and some of the barcodes the bytes make, in their
        # order, none twice.
        expected = [kit.as_host_text(b) for b in queued]
        for h in hosts:
            got = h.barcodes()
            self.assertEqual(got[0], "BEFORE-NOISE")
            got = got[1:]
            bad = [t for t in got if not 1 <= len(t) <= kit.MAX_TEXT or kit.host_bytes(t) is None
                   or not all(kit.is_barcode_byte(b) for b in kit.host_bytes(t))]
            self.assertEqual(bad, [], h.name)
            wrong = first_out_of_order(got, expected)
            self.assertIsNone(wrong, "%s: %r (number %s) is not the barcodes' order" % (
                h.name, got[wrong][:40] if wrong is not None else None, wrong))
            kit.report("line noise: %s got %d of them in order" % (h.name, len(got)))
        # The episode is logged once it has ended, a second after the last drop.
        kit.wait_until(lambda: kit.queue_overflowed(holder), 30, "the overflow's log line")
        overflow = [t for t in kit.log_texts(holder.dir) if "barcode queue full" in t]
        # One line per overflow episode, not one per dropped barcode (thousands): an episode
        # ends after a second without drops, so stalls of a loaded machine can split the noise
        # into at most one episode per second of it.
        self.assertLessEqual(len(overflow), 1 + noise_seconds, holder.log())

        done_ms, ended = holder.stop_cleanly()
        kit.report("line noise: the holder stopped with its queue full: Done took %d ms, the "
                  "process ended after %.0f ms" % (done_ms, ended * 1000))
        self.assertIn(QUEUE_FULL, holder.log())

        kit.wait_server([other], cable, timeout=30)
        kit.wait_clients(tcp_port, 1)
        cable.scan("AFTER-NOISE")
        other.wait_event("AFTER-NOISE", timeout=30)


def setUpModule():
    kit.use_registration(ARGS.dll)


if __name__ == "__main__":
    kit.unittest_main(globals())
