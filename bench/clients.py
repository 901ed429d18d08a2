"""Plain TCP clients that note when each message arrived (the kernel's receive time), a
client that never reads, a storm of clients connecting at once, and the references: ser2net
(serial-to-TCP forwarding without pacing) and floorfwd.exe (Wine's floor)."""
import errno
import os
import re
import selectors
import socket
import struct
import subprocess
import tempfile
import threading
import time

import procs

_TIMESTAMP = getattr(socket, "SO_TIMESTAMPNS", None)
_CMSG_SPACE = socket.CMSG_SPACE(16)


class TimedClients:
    """count clients of 127.0.0.1:port; messages end with `delimiter`. For each client the
    list of (message, arrival time in wall-clock seconds) is kept."""

    def __init__(self, port, count, delimiter, connect_timeout=30):
        self.delimiter = delimiter
        self.socks = []
        self.received = []
        self._pending = []
        self._cond = threading.Condition()
        self._sel = selectors.DefaultSelector()
        self._stop_r, self._stop_w = os.pipe()
        self._sel.register(self._stop_r, selectors.EVENT_READ, None)
        try:
            for i in range(count):
                self.add(port, connect_timeout)
        except Exception:
            self.close()
            raise
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def add(self, port, timeout=30):
        self.adopt(socket.create_connection(("127.0.0.1", port), timeout=timeout))

    def adopt(self, s):
        """Takes a connected socket in (see connect_storm)."""
        s.setblocking(False)
        if _TIMESTAMP is not None:
            s.setsockopt(socket.SOL_SOCKET, _TIMESTAMP, 1)
        with self._cond:
            index = len(self.socks)
            self.socks.append(s)
            self.received.append([])
            self._pending.append(b"")
        self._sel.register(s, selectors.EVENT_READ, index)

    def _run(self):
        while True:
            for key, _ in self._sel.select():
                if key.data is None:
                    return
                self._read(key.fileobj, key.data)

    def _read(self, s, index):
        try:
            data, anc, _, _ = s.recvmsg(65536, _CMSG_SPACE)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data, anc = b"", []
        when = time.time()
        for level, kind, raw in anc:
            if level == socket.SOL_SOCKET and kind == _TIMESTAMP and len(raw) >= 16:
                sec, nsec = struct.unpack("qq", raw[:16])
                when = sec + nsec / 1e9
        if not data:
            self._sel.unregister(s)
            return
        with self._cond:
            *whole, self._pending[index] = (self._pending[index] + data).split(self.delimiter)
            for message in whole:
                if message:
                    self.received[index].append((message, when))
            self._cond.notify_all()

    def seen(self):
        """Per client {message: arrival time} of what it has received so far."""
        with self._cond:
            return [dict(got) for got in self.received]

    def arrivals(self, message, timeout):
        """Arrival time of `message` at every client; raises if one has not got it in time."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                times = [next((t for m, t in got if m == message), None) for got in self.received]
                if all(t is not None for t in times):
                    return times
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("%d of %d clients got %r" % (
                        sum(t is not None for t in times), len(times), message))
                self._cond.wait(min(left, 0.1))

    def close(self):
        os.write(self._stop_w, b"x")
        if getattr(self, "_thread", None):
            self._thread.join(timeout=5)
        for s in self.socks:
            s.close()
        self._sel.close()
        os.close(self._stop_r)
        os.close(self._stop_w)


class NonReader:
    """A client of the port server that never reads. A tiny receive buffer and a small segment
    size (the sender's buffer is sized from it) fill its connection after some tens of
    kilobytes."""

    def __init__(self, tcp_port, mss=536):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
        self.sock.connect(("127.0.0.1", tcp_port))
        self.sock.sendall(b"TEST\0")
        self.tcp_port = tcp_port
        self.local_port = self.sock.getsockname()[1]

    def full(self):
        """The server's end of the connection is not writable: Linux reports a socket
        writable only while its free send space is at least half of what it holds queued
        (`ss -tm`: tb the send buffer, w what is queued), so a server that waits for
        writability before it sends now waits."""
        out = subprocess.run(["ss", "-tmnH", "src", "127.0.0.1:%d" % self.tcp_port,
                              "dst", "127.0.0.1:%d" % self.local_port],
                             capture_output=True, text=True).stdout
        found = re.search(r"skmem:\(([^)]*)\)", out)
        mem = {k: int(v) for k, v in re.findall(r"([a-z]+)(\d+)", found.group(1))} if found else {}
        return mem.get("w", 0) > 0 and mem.get("tb", 0) - mem["w"] < mem["w"] / 2

    def dropped(self):
        """The server closed or reset the connection (its end is no longer established)."""
        return procs.tcp_connections(self.tcp_port).get(self.local_port) != "01"

    def close(self):
        self.sock.close()


def connect_storm(port, count, timeout=60, hello=b""):
    """Starts `count` connections to 127.0.0.1:port at once (non-blocking); each sends `hello`
    as soon as it is connected, as an add-in sends its handshake. Returns the sockets once
    every one completed, and when the last one did (wall clock). A client's end completes
    before the server has taken the connection (see procs.tcp_connections)."""
    socks, waiting = [], {}
    sel = selectors.DefaultSelector()
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            socks.append(s)
            err = s.connect_ex(("127.0.0.1", port))
            if err not in (0, errno.EINPROGRESS):
                raise OSError(err, "connect: %s" % os.strerror(err))
            waiting[s.fileno()] = s
            sel.register(s, selectors.EVENT_WRITE)
        deadline = time.monotonic() + timeout
        last = time.time()
        while waiting:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("%d of %d connections not complete in %.0f s" % (len(waiting), count, timeout))
            for key, _ in sel.select(min(left, 1.0)):
                s = waiting.pop(key.fd)
                sel.unregister(s)
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    raise OSError(err, "connect: %s" % os.strerror(err))
                last = time.time()
                if hello:
                    s.send(hello)
        return socks, last
    except Exception:
        for s in socks:
            s.close()
        raise
    finally:
        sel.close()


class Ser2net:
    """ser2net forwarding one serial device to every client of a TCP port. By default it waits
    about two characters' time (at least 1 ms) after each byte before it sends, to batch its
    writes; chardelay=False sends at once."""

    def __init__(self, device, port, max_connections=100, chardelay=True):
        self.dir = tempfile.mkdtemp(prefix="morvik-ser2net-")
        config = os.path.join(self.dir, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("connection: &bench\n"
                    "  accepter: tcp,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,115200n81,local\n"
                    "  options:\n"
                    "    max-connections: %d\n"
                    "    chardelay: %s\n" % (port, device, max_connections,
                                           "true" if chardelay else "false"))
        self._log = open(os.path.join(self.dir, "ser2net.log"), "wb")
        # -n: stay in the foreground, so this pid is the daemon; -u: no UUCP lock files.
        self.proc = subprocess.Popen(["ser2net", "-n", "-u", "-c", config], stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=subprocess.STDOUT)
        self.port = port
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("ser2net did not start")
                time.sleep(0.05)

    def stop(self):
        procs.end_process(self.proc)
        self._log.close()
        subprocess.run(["rm", "-rf", self.dir])


class _WineProgram:
    """floorfwd.exe under Wine in the caller's prefix; its lines on standard output are kept
    with nothing else. Ends when its standard input is closed."""

    def __init__(self, exe, *args):
        wine_run = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "scripts", "wine-run")
        self.proc = subprocess.Popen([wine_run, exe, *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("latin-1").rstrip("\r\n"))
                self._cond.notify_all()
        with self._cond:
            self.lines.append(None)
            self._cond.notify_all()

    def wait_line(self, word, timeout=30):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if line is None:
                        raise RuntimeError("floorfwd.exe ended: %s" % self.lines[:-1])
                    if line.split(" ")[0] == word:
                        return line
                    if line.startswith("ERROR"):
                        raise RuntimeError("floorfwd.exe: %s" % line)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("floorfwd.exe: no %s in %.0f s" % (word, timeout))
                self._cond.wait(min(left, 0.1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self._thread.join(timeout=5)
        self.proc.stdout.close()


class FloorForward(_WineProgram):
    """floorfwd.exe forwarding a COM port of the prefix to `clients` TCP clients of
    127.0.0.1:port, reading a byte per call ("byte") or all there is ("chunk")."""

    def __init__(self, exe, port, settings, clients, mode):
        super().__init__(exe, "forward", port, settings, clients, mode)
        self.port = port
        try:
            self.wait_line("LISTENING")
        except Exception:
            self.stop()
            raise


class WineReceiver(_WineProgram):
    """floorfwd.exe as a TCP client under Wine: when each CR-ended message arrived."""

    def __init__(self, exe, port):
        super().__init__(exe, "receive", port)
        try:
            self.wait_line("READY")
        except Exception:
            self.stop()
            raise

    def arrival(self, message, timeout):
        """Wall-clock seconds when `message` arrived."""
        deadline = time.monotonic() + timeout
        want = "RECV "
        text = message.decode("latin-1") if isinstance(message, bytes) else message
        with self._cond:
            while True:
                for line in self.lines:
                    if line and line.startswith(want):
                        _, stamp, got = line.split(" ", 2)
                        if got == text:
                            return int(stamp) / 1e6
                left = deadline - time.monotonic()
                if left <= 0 or (self.lines and self.lines[-1] is None):
                    raise TimeoutError("the Wine receiver did not get %r" % text[:40])
                self._cond.wait(min(left, 0.1))
