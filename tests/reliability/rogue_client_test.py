#!/usr/bin/env python3
"""A client of the port server that floods it with bytes and never reads: the hosts connected
beside it receive every barcode in order without waiting for it, and the host holding the
server still stops quickly while barcodes wait for that client."""
import unittest

import morvik_system as kit

ARGS = None
COM = kit.com_numbers("reliability_rogue_client")[0]
# Long barcodes fill the rogue's connection in a few dozen broadcasts.
BATCH = 80
# When the other host has a barcode, the server has offered it to the rogue too. Not taken this
# much later, it waits in the rogue's queue at the server (it takes microseconds otherwise).
WRITE_WAITS_AFTER = 1.5


def long_barcodes(tag, count):
    """Unique barcodes of the longest length."""
    head = ["%s-%03d-" % (tag, i) for i in range(count)]
    return [h.encode() + bytes([0x41 + i % 26]) * (kit.MAX_TEXT - len(h)) for i, h in enumerate(head)]


class RogueClientTest(unittest.TestCase):
    def setUp(self):
        self.tcp_port = kit.free_tcp_port()
        self.cable = kit.SerialCable(COM).start()
        self.addCleanup(self.cable.stop)
        self.sections = {1: kit.settings(COM)}

    def host(self, name):
        h = kit.Host(ARGS.host, self.tcp_port, self.sections, ("--seconds", "600"), name=name)
        self.addCleanup(h.close)
        h.wait_ready()
        return h

    def rogue(self, seed):
        r = kit.RogueClient(self.tcp_port, seed=seed)
        self.addCleanup(r.close)
        return r

    def test_flooding_client_that_never_reads(self):
        holder = self.host("holder")
        kit.wait_server([holder], self.cable)
        kit.wait_listener(self.tcp_port)
        # The holder's own client first: the rogue is then a connection of its own.
        kit.wait_clients(self.tcp_port, 1)
        rogue = self.rogue(1)
        other = self.host("other")
        kit.wait_clients(self.tcp_port, 3)

        first = long_barcodes("A", BATCH)
        self.cable.write(b"".join(c + b"\r" for c in first))
        expected = [kit.as_host_text(c) for c in first]
        # Paced, and each broadcast blocked on the rogue waits out its deadline: a loaded
        # machine takes long, so only a stall fails.
        kit.wait_progress(lambda: all(expected[-1] in h.barcodes() for h in (holder, other)),
                          kit.events_of((holder, other)), 60, "the batch in both hosts")
        for h in (holder, other):
            self.assertEqual(h.barcodes(), expected, h.name)
        behind = sum(len(c) + 1 for c in first) - rogue.sent_to()
        gaps = [b.epoch_ms - a.epoch_ms for a, b in zip(other.events(), other.events()[1:])]
        kit.report("rogue client: %d long barcodes reached both hosts in order; the rogue sent "
                  "%d bytes; %d bytes for it still queued at the server; the other host's longest "
                  "wait between barcodes %d ms" % (BATCH, rogue.flooded, behind, max(gaps)))
        self.assertGreater(behind, 0, "the rogue's connection never filled: nothing waited for it")

        # The server drops the rogue at its deadline. A second one falls behind again; the
        # holder stops while barcodes wait for it. One barcode at a time, so that none is half
        # read from the serial port when the holder stops.
        rogue = self.rogue(2)
        kit.wait_clients(self.tcp_port, 3)
        second = [kit.as_host_text(c) for c in long_barcodes("B", BATCH)]
        had = None
        for i, code in enumerate(second):
            before = rogue.sent_to()
            self.cable.scan(code.encode("cp1251"))
            for h in (holder, other):
                h.wait_event(code, timeout=60)
            try:
                kit.wait_until(lambda: rogue.sent_to() - before >= len(code) + 1, WRITE_WAITS_AFTER,
                              "the write to the rogue", poll=0.02)
            except AssertionError:
                had = i + 1
                break
        self.assertIsNotNone(had, "the second rogue never fell behind")
        done_ms, exited = holder.stop_cleanly()
        kit.report("rogue client: holder stopped with barcodes waiting for the rogue after %d "
                  "barcodes: Done took %d ms, the process ended %.0f ms after the request" %
                  (had, done_ms, exited * 1000))

        # The other host takes over; nothing scanned after the takeover is lost.
        kit.wait_server([other], self.cable, timeout=30)
        kit.wait_clients(self.tcp_port, 1)
        after = ["AFTER-ROGUE-%d" % i for i in range(3)]
        for code in after:
            self.cable.scan(code)
            other.wait_event(code)
        got = other.barcodes()
        self.assertEqual(got[:BATCH], expected)
        self.assertEqual(got[BATCH:], second[:had] + after)


def setUpModule():
    kit.use_registration(ARGS.dll)


if __name__ == "__main__":
    kit.unittest_main(globals())
