#!/usr/bin/env python3
"""The whole system across processes: stand-in hosts under Wine load the registered
Morvik.dll, the first one starts the port server on a simulated scanner's COM port, every
scan reaches every host, and another host takes the server over when its holder goes."""
import os
import statistics
import time
import unittest

import morvik_system as kit

ARGS = None
MODE = "baud=9600 parity=N data=8 stop=1"
COMS = kit.com_numbers("system_multiprocess")
COM_SCANNER = COMS[0]  # and the next
COM_MISSING = (COMS[3], COMS[4])
COM_WALK = COMS[5]




class SystemTest(unittest.TestCase):
    def cable(self, com):
        c = kit.SerialCable(com).start()
        self.addCleanup(c.stop)
        return c

    def host(self, tcp_port, com_sections, name, *options):
        h = kit.Host(ARGS.host, tcp_port, com_sections, options or ("--seconds", "300"), name=name)
        self.addCleanup(h.close)
        return h

    def server_pair(self, com):
        """Two hosts on one cable: the first holds the port server, both are connected."""
        tcp_port = kit.free_tcp_port()
        cable = self.cable(com)
        sections = {1: kit.settings(com, MODE)}
        first = self.host(tcp_port, sections, "first")
        first.wait_ready()
        kit.wait_server([first], cable)
        kit.wait_listener(tcp_port)
        second = self.host(tcp_port, sections, "second")
        second.wait_ready()
        kit.wait_clients(tcp_port, 2)
        self.assertEqual(cable.holders(), {first.unix_pid}, "the second host opened the port too")
        self.assertEqual(len(kit.listening_sockets(tcp_port)), 1)
        return tcp_port, cable, first, second

    def takeover(self, tcp_port, cable, hosts, stop, code):
        """Finds the host that holds the port server and ends it by stop(host); another one
        must take over and every survivor must get code. Returns (the host stopped, stopped
        at, listening at, delivered at), times in wall-clock seconds."""
        holder = kit.find_server(hosts, cable)
        self.assertIsNotNone(holder, "no host holds the port server")
        survivors = [h for h in hosts if h is not holder]
        old = kit.listening_sockets(tcp_port)
        self.assertTrue(old, "nobody listens before the takeover")
        stopped = time.time()
        stop(holder)
        _, listening = kit.wait_listener(tcp_port, timeout=30, old=old)
        successor, _ = kit.wait_server(survivors, cable, timeout=30)
        self.assertEqual(cable.holders(), {successor.unix_pid})
        kit.wait_clients(tcp_port, len(survivors))
        cable.scan(code)
        delivered = [h.wait_event(code, timeout=30) for h in survivors]
        arrived = max(e.epoch_ms for e in delivered) / 1000.0
        return holder, stopped, listening, arrived

    def test_every_scan_reaches_both_hosts_in_order_and_a_survivor_takes_over(self):
        tcp_port, cable, first, second = self.server_pair(COM_SCANNER)
        paced = ["4607001234567", "ABC-123", "with space", "0", "PRICE\x80100",
                 "~!@#$%^&*()_+{}|:<>?`-=[];',./"]
        burst = ["BURST-%d" % n for n in range(1, 6)]
        # Bytes of the serial line arrive in the host through the ANSI code page (1251).
        expected = [c.encode("latin-1").decode("cp1251") for c in paced + burst]
        sent = {}
        for code, text in zip(paced, expected):
            # One at a time, as a person scans: each latency is one scan's own.
            sent[code] = cable.scan(code)
            for h in (first, second):
                h.wait_event(text)
        burst_sent = time.time()
        cable.write("".join(c + "\r" for c in burst).encode("latin-1"))
        sent.update({c: burst_sent for c in burst})
        for h in (first, second):
            h.wait_event(expected[-1], timeout=60)
        for h in (first, second):
            with self.subTest(host=h.name):
                self.assertEqual(h.barcodes(), expected, h.log())
        for h in (first, second):
            for e, c in zip(h.events(), paced + burst):
                # The host's wall clock, to the millisecond: after the send, before the line came.
                self.assertGreaterEqual(e.epoch_ms, int(sent[c] * 1000) - 1)
                self.assertLessEqual(e.epoch_ms, e.read_at * 1000 + 1)
            lat = [kit.latency_ms(e, sent[c]) for e, c in zip(h.events(), paced + burst)]
            kit.report("latency %s: paced median %.0f ms max %.0f ms; burst of %d done after %.0f ms" %
                   (h.name, statistics.median(lat[:len(paced)]), max(lat[:len(paced)]), len(burst),
                    lat[-1]))

        gone, stopped, listening, arrived = self.takeover(
            tcp_port, cable, [first, second], lambda holder: kit.kill_pid(holder.unix_pid), "AFTER-KILL")
        self.assertIs(gone, first)
        kit.report("takeover after SIGKILL of the holder: listening after %.0f ms, next scan "
               "delivered %.0f ms after the kill" % ((listening - stopped) * 1000,
                                                     (arrived - stopped) * 1000))
        self.assertEqual(second.barcodes(), expected + ["AFTER-KILL"])
        self.assertEqual(first.leftovers(), [], "processes of the killed host left running")

    def test_done_of_the_holder_stops_cleanly_and_the_other_takes_over(self):
        tcp_port, cable, first, second = self.server_pair(COM_SCANNER + 1)
        cable.scan("BEFORE-DONE")
        for h in (first, second):
            h.wait_event("BEFORE-DONE")

        stop = {}

        def done(holder):
            stop["ms"], _ = holder.stop_cleanly()  # Ctrl+C: the host calls Done and ends

        gone, stopped, listening, arrived = self.takeover(tcp_port, cable, [first, second], done,
                                                          "AFTER-DONE")
        self.assertIs(gone, first)
        duration = stop["ms"]
        kit.report("Done of the holder took %d ms; the other host listened %.0f ms and delivered "
               "the next scan %.0f ms after the stop was asked" %
               (duration, (listening - stopped) * 1000, (arrived - stopped) * 1000))
        self.assertEqual(second.barcodes(), ["BEFORE-DONE", "AFTER-DONE"])

    def test_walk_to_the_first_section_whose_port_opens(self):
        # A port held by another process cannot be one of the cases: Wine opens a serial
        # port twice without complaint.
        for n in COM_MISSING:
            link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "com%d" % n)
            if os.path.lexists(link):
                os.unlink(link)
        cases = [
            ("Com1 and Com2 absent", {3: kit.settings(COM_WALK, MODE)}),
            ("Com1 empty, Com2 a port that does not exist",
             {1: "", 2: kit.settings(COM_MISSING[0], MODE), 3: kit.settings(COM_WALK, MODE)}),
            ("Com1 and Com2 ports that do not exist, Com4 never reached",
             {1: kit.settings(COM_MISSING[0], MODE), 2: kit.settings(COM_MISSING[1], MODE), 3: kit.settings(COM_WALK, MODE),
              4: kit.settings(COM_SCANNER, MODE)}),
        ]
        for name, sections in cases:
            with self.subTest(name):
                tcp_port = kit.free_tcp_port()
                cable = kit.SerialCable(COM_WALK).start()
                fourth = kit.SerialCable(COM_SCANNER).start()
                h = kit.Host(ARGS.host, tcp_port, sections, ("--seconds", "300"), name="walker")
                try:
                    h.wait_ready()
                    kit.wait_server([h], cable)
                    kit.wait_clients(tcp_port, 1)
                    cable.scan("WALK-3")
                    h.wait_event("WALK-3")
                    self.assertEqual(h.barcodes(), ["WALK-3"])
                    self.assertEqual(fourth.holders(), set(), "the walk went past the first port that opened")
                finally:
                    h.close()
                    fourth.stop()
                    cable.stop()


def setUpModule():
    kit.use_registration(ARGS.dll)


if __name__ == "__main__":
    kit.unittest_main(globals())
