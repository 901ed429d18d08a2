#!/usr/bin/env python3
"""A 32-bit and a 64-bit stand-in host in one win64 prefix, each loading the Morvik.dll of
its own bitness, share one simulated scanner: whichever holds the port server, the other
receives every barcode, and when the holder goes the other takes the server over."""
import os
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import morvik_system as ms  # noqa: E402

ARGS = None
MODE = "baud=9600 parity=N data=8 stop=1"
# COM numbers of this program alone (other test programs link 20-23, 30-35 and 236-250).
COM_SCANNER = {(32, 64): 76, (64, 32): 77}


def report(text):
    print(text, file=sys.stderr, flush=True)


class MixedBitnessTest(unittest.TestCase):
    def host(self, bits, tcp_port, sections, name):
        exe = {32: ARGS.host32, 64: ARGS.host}[bits]
        h = ms.Host(exe, tcp_port, sections, ("--seconds", "300"), name=name)
        self.hosts.append(h)
        return h

    def test_fan_out_and_takeover_both_ways(self):
        for order in ((32, 64), (64, 32)):
            with self.subTest(holder=order[0], other=order[1]):
                self.hosts = []
                cable = ms.SerialCable(COM_SCANNER[order]).start()
                try:
                    self.round(order, cable)
                finally:
                    for h in self.hosts:
                        h.close()
                    cable.stop()
                for h in self.hosts:
                    self.assertEqual(h.leftovers(), [], h.name)

    def round(self, order, cable):
        """One holder bitness: the other bitness gets its barcodes and takes over, a newcomer
        of the first bitness is then served by it."""
        first_bits, second_bits = order
        com = COM_SCANNER[order]
        tcp_port = ms.free_tcp_port()
        sections = {1: "COM%d: %s" % (com, MODE)}

        first = self.host(first_bits, tcp_port, sections, "first-%d" % first_bits)
        first.wait_ready()
        ms.wait_server([first], cable)
        ms.wait_listener(tcp_port)
        second = self.host(second_bits, tcp_port, sections, "second-%d" % second_bits)
        second.wait_ready()
        ms.wait_clients(tcp_port, 2)
        self.assertEqual(cable.holders(), {first.unix_pid})

        # The holder's barcodes reach the other bitness, in order.
        codes = ["%d-TO-%d-%d" % (first_bits, second_bits, n) for n in range(3)]
        for code in codes:
            cable.scan(code)
            for h in (first, second):
                h.wait_event(code)
        for h in (first, second):
            self.assertEqual(h.barcodes(), codes, h.log())

        # The holder ends with Done: the other bitness takes the server over.
        old = ms.listening_sockets(tcp_port)
        first.stop_cleanly()
        ms.wait_listener(tcp_port, timeout=30, old=old)
        successor, _ = ms.wait_server([second], cable, timeout=30)
        self.assertIs(successor, second)

        # A new host of the first bitness is served by the successor.
        third = self.host(first_bits, tcp_port, sections, "third-%d" % first_bits)
        third.wait_ready()
        ms.wait_clients(tcp_port, 2)
        cable.scan("AFTER-TAKEOVER")
        for h in (second, third):
            h.wait_event("AFTER-TAKEOVER")
        self.assertEqual(second.barcodes(), codes + ["AFTER-TAKEOVER"])
        self.assertEqual(third.barcodes(), ["AFTER-TAKEOVER"])
        self.assertEqual(cable.holders(), {second.unix_pid})
        report("%d-bit holder -> %d-bit host and takeover: fine" % order)


def setUpModule():
    # The 64-bit DLL as the run registered it (or --dll); the 32-bit one beside it, by the
    # regsvr32 of its bitness into its own registry view.
    ms.use_registration(ARGS.dll)
    ms.register_dll(ARGS.dll32, "morvik-system-x86")


if __name__ == "__main__":
    ms.unittest_main(globals())
