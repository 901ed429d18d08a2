#!/usr/bin/env python3
"""A client of the port server that floods it with bytes and never reads: the hosts connected
beside it receive every barcode in order, and the host holding the server still stops
quickly while the server's write to that client is blocked."""
import time
import unittest

import reliability_support as rs
from reliability_support import ms

ARGS = None
COM = 41
# Long barcodes fill the rogue's connection in a few dozen broadcasts.
BATCH = 80
# A barcode that does not arrive within this time is held up by a blocked broadcast (it
# normally takes 0.5..1.5 s: the reader's, the broadcaster's and the sender's cycles).
BLOCKED_AFTER = 3.0


def long_barcodes(tag, count):
    """Unique barcodes of the longest length."""
    head = ["%s-%03d-" % (tag, i) for i in range(count)]
    return [h.encode() + bytes([0x41 + i % 26]) * (rs.MAX_TEXT - len(h)) for i, h in enumerate(head)]


class RogueClientTest(unittest.TestCase):
    def setUp(self):
        self.tcp_port = ms.free_tcp_port()
        self.cable = ms.SerialCable(COM).start()
        self.addCleanup(self.cable.stop)
        self.sections = {1: rs.settings(COM)}

    def host(self, name):
        h = ms.Host(ARGS.host, self.tcp_port, self.sections, ("--seconds", "600"), name=name)
        self.addCleanup(h.close)
        h.wait_ready()
        return h

    def rogue(self, seed):
        r = rs.RogueClient(self.tcp_port, seed=seed)
        self.addCleanup(r.close)
        return r

    def test_flooding_client_that_never_reads(self):
        holder = self.host("holder")
        ms.wait_server([holder], self.cable)
        ms.wait_listener(self.tcp_port)
        # The holder's own client first: a failed write to the first slot frees the slot for
        # the next client instead of dropping the connection, and the rogue must be dropped.
        ms.wait_clients(self.tcp_port, 1)
        # Wherever the rogue lands in the registry, a broadcast blocked on it delays the next
        # barcode for every host.
        rogue = self.rogue(1)
        other = self.host("other")
        ms.wait_clients(self.tcp_port, 3)

        first = long_barcodes("A", BATCH)
        self.cable.write(b"".join(c + b"\r" for c in first))
        expected = [rs.as_host_text(c) for c in first]
        for h in (holder, other):
            h.wait_event(expected[-1], timeout=BATCH * 0.5 + 60)
            self.assertEqual(h.barcodes(), expected, h.name)
        gaps = [b.epoch_ms - a.epoch_ms for a, b in zip(other.events(), other.events()[1:])]
        rs.report("rogue client: %d long barcodes reached both hosts in order; the rogue sent "
                  "%d bytes; the other host's longest wait between barcodes %d ms (after %d)" %
                  (BATCH, rogue.flooded, max(gaps), gaps.index(max(gaps)) + 1))
        self.assertGreater(max(gaps), 5000,
                           "the rogue's connection never filled, so no write to it blocked")

        # The server dropped the rogue after its write timed out. A second one, registered
        # last, blocks a broadcast again; the holder stops while that write waits. One barcode
        # at a time, so that none is half read from the serial port when the holder stops.
        self.rogue(2)
        ms.wait_clients(self.tcp_port, 3)
        second = [rs.as_host_text(c) for c in long_barcodes("B", BATCH)]
        had = None
        for i, code in enumerate(second):
            self.cable.scan(code.encode("cp1251"))
            # The holder reads a long barcode byte by byte, which under load can take seconds:
            # stopped half way, it would leave the tail on the line for its successor.
            self.cable.wait_drained()
            try:
                holder.wait_event(code, timeout=BLOCKED_AFTER)
            except ms.HostError:
                had = i
                break
        self.assertIsNotNone(had, "no broadcast blocked on the second rogue")
        asked = time.monotonic()
        holder.interrupt()
        exit_code = holder.wait_exit(timeout=30)
        exited = time.monotonic() - asked
        done = holder.done()
        self.assertIsNotNone(done, "no DONE line")
        rs.report("rogue client: holder stopped during a blocked write after %d barcodes: Done "
                  "took %s ms, the process ended %.0f ms after the request" %
                  (had, done[3], exited * 1000))
        self.assertEqual((exit_code, done[4]), (0, "0x00000000"))
        self.assertLess(int(done[3]), 2000)
        self.assertLess(exited, 5.0)

        # The other host takes over and goes on.
        ms.wait_server([other], self.cable, timeout=30)
        ms.wait_clients(self.tcp_port, 1)
        self.cable.scan("AFTER-ROGUE")
        other.wait_event("AFTER-ROGUE")
        got = other.barcodes()
        self.assertEqual(got[:BATCH], expected)
        # The barcode that waited in the holder's queue went with it.
        self.assertEqual(got[BATCH:], second[:had] + ["AFTER-ROGUE"])
        self.assertEqual(holder.leftovers(), [])


def setUpModule():
    ms.register_dll(ARGS.dll, "morvik-reliability")


if __name__ == "__main__":
    ms.unittest_main(globals())
