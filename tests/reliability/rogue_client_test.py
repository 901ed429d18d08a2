#!/usr/bin/env python3
"""A client of the port server that floods it with bytes and never reads: the hosts connected
beside it receive every barcode in order, and the host holding the server still stops
quickly while the server's write to that client is blocked."""
import unittest

import morvik_system as kit

ARGS = None
COM = kit.com_numbers("reliability_rogue_client")[0]
# Long barcodes fill the rogue's connection in a few dozen broadcasts.
BATCH = 80
# The server writes a barcode to its clients in the order they came: when the other host has
# it, the write to the rogue registered after it has been made. Unfinished this much later,
# that write probably waits for the rogue (it takes microseconds otherwise; it gives up after
# 10 s). Only a moment to stop the holder at: nothing asserted depends on it, as a loaded
# machine may merely have been slow.
WRITE_WAITS_AFTER = 1.5


def in_order_selection(got, sent):
    """Whether got is some of sent, in sent's order, none twice."""
    at = 0
    for text in got:
        try:
            at = sent.index(text, at) + 1
        except ValueError:
            return False
    return True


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
        # The holder's own client first: a failed write to the first slot frees the slot for
        # the next client instead of dropping the connection, and the rogue must be dropped.
        kit.wait_clients(self.tcp_port, 1)
        # Wherever the rogue lands in the registry, a broadcast blocked on it delays the next
        # barcode for every host.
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
        gaps = [b.epoch_ms - a.epoch_ms for a, b in zip(other.events(), other.events()[1:])]
        kit.report("rogue client: %d long barcodes reached both hosts in order; the rogue sent "
                  "%d bytes; the other host's longest wait between barcodes %d ms (after %d)" %
                  (BATCH, rogue.flooded, max(gaps), gaps.index(max(gaps)) + 1))
        self.assertGreater(max(gaps), 5000,
                           "the rogue's connection never filled, so no write to it blocked")

        # The server dropped the rogue after its write timed out. A second one, registered
        # last, blocks a broadcast again; the holder stops while that write (probably) waits,
        # with the next barcode in its queue. One barcode at a time, so that none is half read
        # from the serial port when the holder stops.
        rogue = self.rogue(2)
        kit.wait_clients(self.tcp_port, 3)
        second = [kit.as_host_text(c) for c in long_barcodes("B", BATCH)]
        had, waits = None, False
        for i, code in enumerate(second):
            before = rogue.sent_to()
            self.cable.scan(code.encode("cp1251"))
            if waits:
                kit.wait_cable_drained(self.cable)  # in the holder's queue now
                had = i
                break
            for h in (holder, other):
                h.wait_event(code, timeout=60)
            try:
                kit.wait_until(lambda: rogue.sent_to() - before >= len(code) + 1, WRITE_WAITS_AFTER,
                              "the write to the rogue", poll=0.02)
            except AssertionError:
                waits = True
        self.assertIsNotNone(had, "no write to the second rogue ever waited")
        # A stop that waited for the blocked write (10 s) would break the stop limit.
        done_ms, exited = holder.stop_cleanly()
        kit.report("rogue client: holder stopped after %d barcodes, its write to the rogue "
                   "waiting: Done took %d ms, the process ended %.0f ms after the request" %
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
        # Every barcode delivered before the write waited is there; the one that waited in the
        # holder's queue while it stopped may have gone out or gone with it; in order, none
        # twice, and every one scanned after the takeover follows.
        self.assertEqual(got[BATCH:BATCH + had], second[:had])
        tail = got[BATCH + had:]
        self.assertEqual(tail[len(tail) - len(after):], after)
        self.assertTrue(in_order_selection(tail[:len(tail) - len(after)], second[had:had + 1]),
                        "out of order or doubled: %r" % tail)


def setUpModule():
    kit.use_registration(ARGS.dll)


if __name__ == "__main__":
    kit.unittest_main(globals())
