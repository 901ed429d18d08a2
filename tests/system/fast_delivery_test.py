#!/usr/bin/env python3
"""FastDelivery across processes: every mix of a fast or paced holder with fast or paced
hosts delivers every scan in order, and after the holder is killed the fast survivors come
back to the new port server and get every scan from then on, in order. How quickly they come
back (the window in which a new server's first barcode could miss one of them) is a figure:
it is reported here and measured in bench/, not asserted."""
import threading
import time
import unittest

import morvik_system as kit

ARGS = None
MODE = "baud=115200 parity=N data=8 stop=1"
COMS = kit.com_numbers("system_fast_delivery")
COM_MIXED = COMS[0]  # and the next two: each mix its own
COM_TAKEOVER = COMS[4]
FAST = ("FastDelivery=1",)
PACED = ()


class FastDeliveryTest(unittest.TestCase):
    def cable(self, com):
        c = kit.SerialCable(com).start()
        self.addCleanup(c.stop)
        return c

    def host(self, tcp_port, com, name, kesto):
        h = kit.Host(ARGS.host, tcp_port, {1: kit.settings(com, MODE)}, ("--seconds", "300"), name=name,
                    kesto=kesto)
        self.addCleanup(h.close)
        h.wait_ready()
        return h

    def start_hosts(self, com, modes):
        """One host per entry of modes (its Kesto lines); the first holds the port server."""
        tcp_port = kit.free_tcp_port()
        cable = self.cable(com)
        hosts = []
        for i, kesto in enumerate(modes):
            hosts.append(self.host(tcp_port, com, "h%d-%s" % (i + 1, "fast" if kesto else "paced"),
                                   kesto))
            if i == 0:
                kit.wait_server(hosts, cable)
                kit.wait_listener(tcp_port)
        kit.wait_clients(tcp_port, len(hosts))
        self.assertIs(kit.find_server(hosts, cable), hosts[0])
        return tcp_port, cable, hosts

    def test_every_mix_of_modes_delivers_every_scan_in_order(self):
        cases = [("fast holder, paced host", FAST, PACED),
                 ("paced holder, fast host", PACED, FAST),
                 ("fast holder, fast host", FAST, FAST)]
        for n, (name, holder_mode, host_mode) in enumerate(cases):
            with self.subTest(name):
                tcp_port, cable, hosts = self.start_hosts(COM_MIXED + n, [holder_mode, host_mode])
                single = cable.scan("MIX-SINGLE")
                firsts = [kit.latency_ms(h.wait_event("MIX-SINGLE", timeout=30), single) for h in hosts]
                burst = ["MIX-%d" % i for i in range(8)]
                cable.write("".join(c + "\r" for c in burst).encode("ascii"))
                for h in hosts:
                    h.wait_event(burst[-1], timeout=60)
                for h in hosts:
                    self.assertEqual(h.barcodes(), ["MIX-SINGLE"] + burst, h.log())
                kit.report("%s: scan -> event %s ms" % (name, ", ".join(
                    "%s %.0f" % (h.name, lat) for h, lat in zip(hosts, firsts))))
                # Both at once, so that the other host does not take the server over.
                for h in hosts:
                    h.interrupt()
                for h in hosts:
                    h.stop_cleanly(end=lambda: None)
                # The holder's Done shuts its port server down: a normal close, no error logged.
                for h in hosts:
                    log = "\n".join(kit.log_texts(h.dir))
                    self.assertNotIn("Сейчас сервер будет остановлен.", log)
                    self.assertNotIn("CSyncSock::Accept", log)

    def test_fast_survivors_get_every_scan_after_the_holder_is_killed(self):
        tcp_port, cable, hosts = self.start_hosts(COM_TAKEOVER, [FAST] * 4)
        windows = []
        for round_ in range(2):
            holder = kit.find_server(hosts, cable)
            survivors = [h for h in hosts if h is not holder and h.is_running()]
            old = kit.listening_sockets(tcp_port)
            # Scans every 40 ms from the kill on, as a busy till does.
            scanning = threading.Event()
            scanning.set()
            scanned = []

            def scan_loop():
                n = 0
                while scanning.is_set():
                    code = "T%d-%03d" % (round_, n)
                    cable.scan(code)
                    scanned.append(code)
                    n += 1
                    time.sleep(0.04)

            killed = time.time()
            kit.kill_pid(holder.unix_pid)
            scanner = threading.Thread(target=scan_loop)
            scanner.start()
            try:
                _, listening = kit.wait_listener(tcp_port, timeout=30, old=old)
                kit.wait_clients(tcp_port, len(survivors), timeout=30, poll=0.002)
                connected = time.time()
                # Every scan from here on must reach every survivor (the scanner may have
                # written one that it has not listed yet: that one may be earlier).
                from_connected = len(scanned) + 1
                # A second of scans to the new server, as a busy till goes on.
                time.sleep(1.0)
            finally:
                scanning.clear()
                scanner.join()
            windows.append((connected - listening) * 1000)
            successor, _ = kit.wait_server(survivors, cable, timeout=30)
            for h in survivors:
                h.wait_event(scanned[-1], timeout=60)
            got = {h.name: [b for b in h.barcodes() if b.startswith("T%d-" % round_)] for h in survivors}
            # Everything scanned once all survivors were connected reaches every one of them, in
            # the order scanned; what came before may be missing only at the front.
            for name, codes in got.items():
                self.assertEqual(codes, scanned[len(scanned) - len(codes):], name)
                self.assertGreaterEqual(len(codes), len(scanned) - from_connected,
                                        "%s missed scans made after every survivor was back" % name)
            missing = {name: len(scanned) - len(codes) for name, codes in got.items()}
            kit.report("takeover %d (fast): listening %.0f ms after the kill, every survivor connected "
                   "%.0f ms after that; scans not delivered per survivor %s of %d (scanned from "
                   "the kill on, every 40 ms)" % (round_ + 1, (listening - killed) * 1000,
                                                   windows[-1], missing, len(scanned)))
            hosts = survivors
            self.assertIsNot(successor, holder)
        kit.report("takeover window (new server listening -> every fast survivor connected): %s ms" %
               ", ".join("%.0f" % w for w in windows))


def setUpModule():
    kit.use_registration(ARGS.dll)


if __name__ == "__main__":
    kit.unittest_main(globals())
