#!/usr/bin/env python3
"""End to end: morvikhost.exe loads the registered Morvik.dll under Wine and shows the
barcodes that a port server played by this script sends over loopback TCP.

Each case runs a private copy of morvikhost.exe in a temp directory of its own, beside a
Morvik.cfg that names this script's port, and reads the host's machine-readable lines: the
hosts, the registration and the clean-up are those of the system harness
(tests/system/morvik_system.py)."""
import os
import queue
import socket
import threading
import time
import unittest

import morvik_system as kit

ARGS = None
E_FAIL = "0x80004005"
HANDSHAKE = b"TEST\0"
text = kit.field_text


class PortServer:
    """Plays the port server: accepts clients, records what they send, sends barcodes."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(5)
        self.port = self.listener.getsockname()[1]
        self.clients = queue.Queue()
        self.received = {}
        self.lock = threading.Lock()
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.received[conn] = b""
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()
            self.clients.put(conn)

    def _read(self, conn):
        while True:
            try:
                data = conn.recv(4096)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.received[conn] += data

    def wait_client(self, timeout=30):
        return self.clients.get(timeout=timeout)

    def wait_received(self, conn, size, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.received[conn]) >= size:
                    return self.received[conn]
            time.sleep(0.05)
        with self.lock:
            return self.received[conn]

    @staticmethod
    def send_each(conn, barcodes, arrived):
        """One barcode at a time, the next once arrived(barcode) saw the last in the host, as
        the real port server sends one per receive of the client."""
        for code in barcodes:
            conn.sendall(code + b"\0")
            arrived(code)

    def close(self):
        self.listener.close()
        with self.lock:
            conns = list(self.received)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()


class Host(kit.Host):
    """The system harness's host against this script's port server, its lines read in
    order: expect() moves past the line it returns."""

    def __init__(self, port, *options, machine=True):
        super().__init__(ARGS.host, port, {}, options, name="e2e", machine=machine)
        self.read = 0  # the number of the first line not yet taken

    def expect(self, kind, timeout=30):
        """The fields of the next line of that kind."""
        number, fields = self.wait_line(kind, timeout, after=self.read)
        self.read = number + 1
        return fields

    def next_of(self, kind, timeout):
        """The next line of that kind, or None when none comes within timeout."""
        try:
            return self.expect(kind, timeout)
        except kit.HostError:
            return None

    def finish(self, timeout=60):
        """Waits for the exit and the last lines; returns (exit code, all lines)."""
        return self.wait_exit(timeout), self.lines()


def setUpModule():
    kit.use_registration(ARGS.dll)


class HostTest(unittest.TestCase):
    def setUp(self):
        self.server = PortServer()
        self.addCleanup(self.server.close)

    def start(self, *options):
        host = Host(self.server.port, *options)
        self.addCleanup(host.close)
        return host

    def assertCleanExit(self, host, expected_rc):
        """For a host that ends without Done (a failed Init)."""
        rc, lines = host.finish()
        self.assertEqual(rc, expected_rc, host.output() + "\n" + host.log())
        self.assertEqual(host.leftovers(), [], "processes left running")
        refs = [l for l in lines if l[0] == "REFS"]
        self.assertEqual([l[3] for l in refs], ["0"], "connection references kept by the add-in")
        return lines

    def events(self, host):
        return [(e.source, e.message, e.data) for e in host.events()]

    def test_barcodes_arrive_once_in_order(self):
        barcodes = [b"ABC123", b"4607001234567", b"with space", b"x\x80y", b" "]
        host = self.start("--events", str(len(barcodes)))
        host.expect("READY")
        self.assertEqual(host.expect("INFO")[3:], ["3", "1000"])  # VT_I4 1000
        conn = self.server.wait_client()
        self.assertEqual(self.server.wait_received(conn, 5)[:5], HANDSHAKE)
        self.server.send_each(conn, barcodes, lambda b: host.wait_event(b.decode("cp1251")))
        host.ended_cleanly("events")
        # The bytes are taken in the ANSI code page (1251 here): 0x80 is U+0402.
        expected = [(kit.PROGID, "Barcode", b.decode("cp1251")) for b in barcodes]
        self.assertEqual(self.events(host), expected)

    def test_without_continue_only_the_first_arrives(self):
        host = self.start("--no-continue")
        host.expect("READY")
        conn = self.server.wait_client()
        self.server.wait_received(conn, 5)
        self.server.send_each(conn, [b"first"], lambda b: None)
        self.assertEqual(text(host.expect("EVENT")[5]), "first")
        for code in (b"second", b"third"):
            conn.sendall(code + b"\0")
        # Several of the add-in's 500 ms send cycles pass after the last barcode was sent.
        self.assertIsNone(host.next_of("EVENT", 3.0))
        host.stop_cleanly()
        self.assertEqual([e[2] for e in self.events(host)], ["first"])

    def test_continue_delay_spaces_the_events(self):
        host = self.start("--events", "2", "--continue-delay", "1500")
        host.expect("READY")
        conn = self.server.wait_client()
        self.server.wait_received(conn, 5)
        events = []
        self.server.send_each(conn, [b"one", b"two"], lambda b: events.append(host.expect("EVENT")))
        first, second = events
        self.assertGreaterEqual(int(second[1]) - int(first[1]), 1500)
        self.assertEqual([text(first[5]), text(second[5])], ["one", "two"])
        host.ended_cleanly("events")

    def test_seconds_limit_without_barcodes(self):
        host = self.start("--seconds", "2")
        ready = host.expect("READY")
        conn = self.server.wait_client()
        self.assertEqual(self.server.wait_received(conn, 5)[:5], HANDSHAKE)
        host.ended_cleanly("seconds")
        self.assertGreaterEqual(int(host.done()[1]), int(ready[1]) + 2000)
        self.assertEqual(self.events(host), [])

    def test_missing_host_interface_fails_init(self):
        for omitted in ["statusline", "asyncevent", "errorlog"]:
            with self.subTest(omit=omitted):
                host = self.start("--omit", omitted)
                self.assertEqual(host.expect("FAIL")[3:], ["Init", E_FAIL])
                lines = self.assertCleanExit(host, expected_rc=4)
                kinds = [l[0] for l in lines]
                self.assertNotIn("READY", kinds)
                self.assertNotIn("ADDERROR", kinds)
                self.assertNotIn("DONE", kinds)

    def test_probe_calls_on_the_connection(self):
        host = self.start("--verbose", "--seconds", "1", "--know", "Visible", "--know", "test")
        host.expect("READY")
        host.ended_cleanly("seconds")
        lines = host.lines()
        calls = [l[3:] for l in lines if l[0] == "CALL"]
        lookups = [(text(c[1]), int(c[2])) for c in calls if c[0] == "GetIDsOfNames"]
        self.assertEqual(lookups, [("Catalogs", -1), ("Visible", 1), ("test", 2)])
        invokes = [c for c in calls if c[0] == "Invoke"]
        self.assertEqual([c[1:4] for c in invokes], [["-1", "1", "1"], ["2", "1", "1"]])
        vt, arg = invokes[0][4].split(":")
        self.assertEqual((vt, text(arg)), ("8", 'Ztnk="D:\\Afrtfvx Dfyoo\\2is7\\Utkf";Que="Psmanm"'))
        vt, arg = invokes[1][4].split(":")
        script = text(arg)
        self.assertEqual(vt, "8")
        self.assertEqual(len(script), 638)
        self.assertTrue(script.startswith("Для Каждого Строка Из ЭтотОбъект.тНоменклатура"))
        given = [c[1] for c in calls if c[0] == "QueryInterface" and c[2] == "1"]
        for name in ["IStatusLine", "IAsyncEvent", "IErrorLog"]:
            self.assertIn(name, given)

    def test_human_output(self):
        host = Host(self.server.port, "--utf8", "--events", "1", machine=False)
        self.addCleanup(host.close)
        conn = self.server.wait_client()
        self.server.wait_received(conn, 5)
        conn.sendall(b"AB 12\x80\0")
        rc, _ = host.finish()
        self.assertEqual(rc, 0, host.output())
        self.assertIn("Barcode: AB 12Ђ", host.output().split("\n"))


if __name__ == "__main__":
    kit.unittest_main(globals())
