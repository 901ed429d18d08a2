#!/usr/bin/env python3
"""End to end: morvikhost.exe loads the registered Morvik.dll under Wine and shows the
barcodes that a port server played by this script sends over loopback TCP.

Each case runs a private copy of morvikhost.exe in a temp directory of its own, beside a
Morvik.cfg that names this script's port, and reads the host's machine-readable lines."""
import argparse
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
PROGID = "AddIn.MorvikAddIn"
E_FAIL = "0x80004005"
HANDSHAKE = b"TEST\0"
# The real port server sends at most one barcode per 500 ms; one barcode per receive
# on the client's side depends on that.
SERVER_PACE = 0.6


def text(field):
    """A TEXT field of the host's machine lines: UTF-16 code units in hex, '-' when empty."""
    return "" if field == "-" else bytes.fromhex(field).decode("utf-16-be")


def wine(*args, **kw):
    return subprocess.run([ARGS.wine_run, *args], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120, **kw)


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

    def send_paced(self, conn, barcodes):
        for n, code in enumerate(barcodes):
            if n:
                time.sleep(SERVER_PACE)
            conn.sendall(code + b"\0")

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


class Host:
    """One run of a private copy of morvikhost.exe; its stdout is read line by line."""

    def __init__(self, port, *options):
        self.dir = tempfile.mkdtemp(prefix="morvik-e2e-host-")
        self.exe = os.path.join(self.dir, "morvikhost.exe")
        shutil.copy(ARGS.host, self.exe)
        with open(os.path.join(self.dir, "Morvik.cfg"), "w") as f:
            f.write("[Kesto]\r\nPort=%d\r\n" % port)
        self.lines = queue.Queue()
        self.seen = []
        try:
            self.proc = subprocess.Popen([ARGS.wine_run, self.exe, *options], cwd=self.dir,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT)
        except OSError:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self.lines.put(None)

    def next_line(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            return None
        if line is not None:
            self.seen.append(line)
        return line

    def expect(self, kind, timeout=30):
        """The fields of the next line of that kind; lines before it are kept in seen."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.next_line(max(0.0, deadline - time.monotonic()))
            if line is None:
                raise AssertionError("no %s line; output so far:\n%s\n%s" %
                                     (kind, "\n".join(self.seen), self.log()))
            fields = line.split(" ")
            if fields[0] == kind:
                return fields

    def finish(self, timeout=60):
        """Reads to the end and waits for the exit; returns (exit code, all lines)."""
        rc = self.proc.wait(timeout=timeout)
        while self.next_line(10) is not None:
            pass
        return rc, [l.split(" ") for l in self.seen]

    def interrupt(self):
        # Wine turns SIGINT into the console's CTRL_C_EVENT.
        self.proc.send_signal(signal.SIGINT)

    def leftovers(self):
        """Pids of processes still running from this host's private directory (Wine shows
        a program's path in the Unix or the Windows form)."""
        marks = [self.dir.encode(), ("Z:" + self.dir.replace("/", "\\")).encode().lower()]
        pids = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read()
            except OSError:
                continue
            if marks[0] in cmd or marks[1] in cmd.lower():
                pids.append(int(pid))
        return pids

    def log(self):
        try:
            with open(os.path.join(self.dir, "Morvik.log"), "rb") as f:
                return "Morvik.log:\n" + f.read().decode("cp1251", "replace")
        except OSError:
            return "(no Morvik.log)"

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self.proc.stdout.close()
        for pid in self.leftovers():
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)


def setUpModule():
    if not os.environ.get("WINEPREFIX"):
        raise RuntimeError("WINEPREFIX must name the test run's Wine prefix")
    # Under drive_c, so the registration holds a stable Windows path. It stays registered
    # afterwards: other COM tests register again before they use it, and the prefix belongs
    # to this test run.
    dll_dir = os.path.join(os.environ["WINEPREFIX"], "drive_c", "morvik-e2e")
    os.makedirs(dll_dir, exist_ok=True)
    shutil.copy(ARGS.dll, os.path.join(dll_dir, "Morvik.dll"))
    r = wine("regsvr32", "/s", "C:\\morvik-e2e\\Morvik.dll")
    if r.returncode != 0:
        raise RuntimeError("regsvr32 failed: %d %s" % (r.returncode, r.stdout + r.stderr))


class HostTest(unittest.TestCase):
    def setUp(self):
        self.server = PortServer()
        self.addCleanup(self.server.close)

    def start(self, *options):
        host = Host(self.server.port, "--machine", *options)
        self.addCleanup(host.close)
        return host

    def assertCleanExit(self, host, expected_rc=0):
        rc, lines = host.finish()
        self.assertEqual(rc, expected_rc, "\n".join(host.seen) + "\n" + host.log())
        self.assertEqual(host.leftovers(), [], "processes left running")
        refs = [l for l in lines if l[0] == "REFS"]
        self.assertEqual([l[3] for l in refs], ["0"], "connection references kept by the add-in")
        return lines

    def events(self, lines):
        return [(text(l[3]), text(l[4]), text(l[5])) for l in lines if l[0] == "EVENT"]

    def test_barcodes_arrive_once_in_order(self):
        barcodes = [b"ABC123", b"4607001234567", b"with space", b"x\x80y", b" "]
        host = self.start("--events", str(len(barcodes)))
        host.expect("READY")
        self.assertEqual(host.expect("INFO")[3:], ["3", "1000"])  # VT_I4 1000
        conn = self.server.wait_client()
        self.assertEqual(self.server.wait_received(conn, 5)[:5], HANDSHAKE)
        self.server.send_paced(conn, barcodes)
        done = host.expect("DONE")
        self.assertEqual(done[4:], ["0x00000000", "events"])
        self.assertLess(int(done[3]), 8000, "Done took too long")
        lines = self.assertCleanExit(host)
        # The bytes are taken in the ANSI code page (1251 here): 0x80 is U+0402.
        expected = [(PROGID, "Barcode", b.decode("cp1251")) for b in barcodes]
        self.assertEqual(self.events(lines), expected)

    def test_without_continue_only_the_first_arrives(self):
        host = self.start("--no-continue")
        host.expect("READY")
        conn = self.server.wait_client()
        self.server.wait_received(conn, 5)
        self.server.send_paced(conn, [b"first", b"second", b"third"])
        self.assertEqual(text(host.expect("EVENT")[5]), "first")
        # Several of the add-in's 500 ms send cycles pass after the last barcode was sent.
        self.assertIsNone(self._next_of(host, "EVENT", 3.0))
        host.interrupt()
        done = host.expect("DONE")
        self.assertEqual(done[4:], ["0x00000000", "ctrl"])
        self.assertLess(int(done[3]), 8000, "Done took too long")
        lines = self.assertCleanExit(host)
        self.assertEqual([e[2] for e in self.events(lines)], ["first"])

    def test_continue_delay_spaces_the_events(self):
        host = self.start("--events", "2", "--continue-delay", "1500")
        host.expect("READY")
        conn = self.server.wait_client()
        self.server.wait_received(conn, 5)
        self.server.send_paced(conn, [b"one", b"two"])
        first = host.expect("EVENT")
        second = host.expect("EVENT")
        self.assertGreaterEqual(int(second[1]) - int(first[1]), 1500)
        self.assertEqual([text(first[5]), text(second[5])], ["one", "two"])
        self.assertCleanExit(host)

    def test_seconds_limit_without_barcodes(self):
        host = self.start("--seconds", "2")
        ready = host.expect("READY")
        conn = self.server.wait_client()
        self.assertEqual(self.server.wait_received(conn, 5)[:5], HANDSHAKE)
        done = host.expect("DONE")
        self.assertEqual(done[5], "seconds")
        self.assertGreaterEqual(int(done[1]), int(ready[1]) + 2000)
        lines = self.assertCleanExit(host)
        self.assertEqual(self.events(lines), [])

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
        rc, lines = host.finish()
        self.assertEqual(rc, 0, "\n".join(host.seen))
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
        host = Host(self.server.port, "--utf8", "--events", "1")
        self.addCleanup(host.close)
        conn = self.server.wait_client()
        self.server.wait_received(conn, 5)
        self.server.send_paced(conn, [b"AB 12\x80"])
        rc, _ = host.finish()
        self.assertEqual(rc, 0, "\n".join(host.seen))
        self.assertIn("Barcode: AB 12Ђ", host.seen)

    def _next_of(self, host, kind, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            line = host.next_line(max(0.0, deadline - time.monotonic()))
            if line is None:
                return None
            if line.split(" ")[0] == kind:
                return line
        return None


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--wine-run", required=True)
    ARGS, rest = parser.parse_known_args()
    for name in ("host", "dll", "wine_run"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    unittest.main(argv=[sys.argv[0], "-v", *rest])
