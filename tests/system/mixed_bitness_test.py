#!/usr/bin/env python3
"""A 32-bit and a 64-bit stand-in host in one win64 prefix, each loading the Morvik.dll of
its own bitness, share one simulated scanner: whichever holds the port server, the other
receives every barcode, and when the holder goes the other takes the server over."""
import os
import unittest

import morvik_system as kit

ARGS = None
MODE = "baud=9600 parity=N data=8 stop=1"
COMS = kit.com_numbers("system_mixed_bitness")
COM_SCANNER = {(32, 64): COMS[0], (64, 32): COMS[1]}


class MixedBitnessTest(unittest.TestCase):
    def host(self, bits, tcp_port, sections, name):
        exe = {32: ARGS.host32, 64: ARGS.host}[bits]
        h = kit.Host(exe, tcp_port, sections, ("--seconds", "300"), name=name)
        self.hosts.append(h)
        return h

    def test_fan_out_and_takeover_both_ways(self):
        for order in ((32, 64), (64, 32)):
            with self.subTest(holder=order[0], other=order[1]):
                self.hosts = []
                cable = kit.SerialCable(COM_SCANNER[order]).start()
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
        tcp_port = kit.free_tcp_port()
        sections = {1: kit.settings(com, MODE)}

        first = self.host(first_bits, tcp_port, sections, "first-%d" % first_bits)
        first.wait_ready()
        kit.wait_server([first], cable)
        kit.wait_listener(tcp_port)
        second = self.host(second_bits, tcp_port, sections, "second-%d" % second_bits)
        second.wait_ready()
        kit.wait_clients(tcp_port, 2)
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
        old = kit.listening_sockets(tcp_port)
        first.stop_cleanly()
        kit.wait_listener(tcp_port, timeout=30, old=old)
        successor, _ = kit.wait_server([second], cable, timeout=30)
        self.assertIs(successor, second)

        # A new host of the first bitness is served by the successor.
        third = self.host(first_bits, tcp_port, sections, "third-%d" % first_bits)
        third.wait_ready()
        kit.wait_clients(tcp_port, 2)
        cable.scan("AFTER-TAKEOVER")
        for h in (second, third):
            h.wait_event("AFTER-TAKEOVER")
        self.assertEqual(second.barcodes(), codes + ["AFTER-TAKEOVER"])
        self.assertEqual(third.barcodes(), ["AFTER-TAKEOVER"])
        self.assertEqual(cable.holders(), {second.unix_pid})
        kit.report("%d-bit holder -> %d-bit host and takeover: fine" % order)


def setUpModule():
    # The 64-bit DLL as the run registered it (or --dll); the 32-bit one beside it, by the
    # regsvr32 of its bitness into its own registry view.
    kit.use_registration(ARGS.dll)
    kit.register_dll(ARGS.dll32, "morvik-system-x86")


if __name__ == "__main__":
    kit.unittest_main(globals())
