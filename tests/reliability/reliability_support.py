"""Helpers of the reliability tests and the benchmarks, on top of tests/system/morvik_system.py:
barcode streams, models of how the system cuts bytes into barcodes, a private Wine prefix,
misbehaving peers of the barcode channel and process figures read from /proc."""
import array
import contextlib
import fcntl
import os
import random
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))

import morvik_system as ms  # noqa: E402  (after the path is set)

MAX_TEXT = 1023
MODE = "baud=115200 parity=N data=8 stop=1"


def settings(com, mode=MODE):
    return "COM%d: %s" % (com, mode)


def report(text):
    print(text, file=sys.stderr, flush=True)


# --- what the hosts see -------------------------------------------------------------------

def as_host_text(raw):
    """The host's string for barcode bytes: the system converts them through code page 1251."""
    return raw.decode("cp1251")


def host_bytes(text):
    """Back from the host's string to the serial bytes; None if a character has no byte."""
    try:
        return text.encode("cp1251")
    except UnicodeEncodeError:
        return None


def is_barcode_byte(b):
    return 0x20 <= b <= 0x80


def cut_barcodes(stream):
    """The barcodes the serial reader makes of a byte stream that has no pause in it: every
    byte outside 0x20..0x80 ends a barcode, a run of 1023 characters is a barcode by itself,
    the unterminated tail is not one."""
    barcodes = []
    line = bytearray()
    for b in stream:
        if is_barcode_byte(b):
            line.append(b)
            if len(line) < MAX_TEXT:
                continue
        elif not line:
            continue
        barcodes.append(bytes(line))
        line.clear()
    return barcodes


def frame_texts(stream):
    """The texts the client makes of one connection's byte stream: every NUL ends a text, a
    run of 1023 bytes without one is a text by itself, empty texts are skipped, and the tail
    left when the connection ends is dropped."""
    texts = []
    tail = bytearray()
    for b in stream:
        if b != 0:
            tail.append(b)
            if len(tail) < MAX_TEXT:
                continue
        if tail:
            texts.append(bytes(tail))
        tail.clear()
    return texts


class BarcodeStream:
    """Unique barcodes from a seeded generator: lengths 1..60, now and then a long one up to
    1023, characters 0x20..0x7E with an occasional 0x80, each with a terminator that the
    serial reader takes as the end of a barcode."""

    TERMINATORS = (b"\r", b"\r", b"\r\n", b"\n", b"\t", b"\x03", b"\x1f", b"\x81", b"\xff")

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.used = set()

    def _length(self):
        r = self.rng.random()
        if r < 0.003:
            return MAX_TEXT
        if r < 0.012:
            return self.rng.randint(61, MAX_TEXT)
        return self.rng.randint(1, 60)

    def barcode(self):
        while True:
            n = self._length()
            raw = bytearray(self.rng.randint(0x20, 0x7E) for _ in range(n))
            if self.rng.random() < 0.03:
                raw[self.rng.randrange(n)] = 0x80
            raw = bytes(raw)
            if raw not in self.used:
                self.used.add(raw)
                return raw

    def terminator(self):
        return self.rng.choice(self.TERMINATORS)


# --- a Wine prefix of one test's own ------------------------------------------------------

@contextlib.contextmanager
def private_prefix(tag):
    """Makes a Wine prefix for this process alone and points $WINEPREFIX at it; stops its
    wineserver and removes it afterwards. A test that runs for many minutes uses one so that
    it needs no lock on the registration that the other COM tests share."""
    saved = {k: os.environ.get(k) for k in ("WINEPREFIX", "WINEARCH", "WINEDEBUG", "LC_ALL",
                                            "WINEDLLOVERRIDES")}
    prefix = tempfile.mkdtemp(prefix="morvik-%s-wine." % tag)
    # Of the kind the test run uses: win64 for the 64-bit build.
    arch = os.environ.get("WINEARCH") or "win32"
    log = os.path.join(tempfile.gettempdir(), os.path.basename(prefix) + ".log")
    env = dict(os.environ)
    try:
        with open(log, "wb") as out:
            # The persistent wineserver and Wine's services inherit these handles: never the
            # test runner's pipes, which it waits on.
            subprocess.run(["bash", "-c", '. "$1/scripts/wine-prefix.sh" && wineprefix_create "$2" "$3"',
                            "_", ROOT, prefix, arch], stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.STDOUT, check=True, timeout=300, env=env)
        os.environ.update(WINEPREFIX=prefix, WINEARCH=arch, WINEDEBUG="-all",
                          LC_ALL="ru_RU.UTF-8", WINEDLLOVERRIDES="mscoree,mshtml=")
        yield prefix
    finally:
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        shutil.rmtree(prefix, ignore_errors=True)
        with contextlib.suppress(OSError):
            os.unlink(log)


# --- misbehaving peers of the barcode channel ---------------------------------------------

class RogueClient:
    """Connects to the port server, floods it with bytes and never reads. A tiny receive
    buffer and a small segment size (the server's send buffer is sized from it) make its
    connection fill after some tens of kilobytes, so the server's writes to it block."""

    def __init__(self, tcp_port, seed=0, mss=536):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
        self.sock.connect(("127.0.0.1", tcp_port))
        self.sock.setblocking(False)
        self.tcp_port = tcp_port
        self.local_port = self.sock.getsockname()[1]
        self.flooded = 0
        self._stop = threading.Event()
        self._junk = random.Random(seed).randbytes(65536)
        self._thread = threading.Thread(target=self._flood, daemon=True)
        self._thread.start()

    def _flood(self):
        while not self._stop.is_set():
            select.select([], [self.sock], [], 0.1)
            try:
                self.flooded += self.sock.send(self._junk)
            except BlockingIOError:
                pass
            except OSError:
                return  # the server dropped us

    def unread(self):
        """Bytes the server sent that wait in this client's receive queue."""
        count = array.array("i", [0])
        fcntl.ioctl(self.sock.fileno(), termios.FIONREAD, count)
        return count[0]

    def sent_to(self):
        """Every byte the server has written to this client so far: what waits here unread and
        what its end of the connection holds unsent (this client reads nothing)."""
        return self.unread() + unsent_bytes(self.tcp_port, self.local_port)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.sock.close()


class RogueServer:
    """Listens on a port in place of the port server; the test decides what each connection
    sends. What the client sends is read and counted, never answered."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(5)
        self.port = self.listener.getsockname()[1]

    def accept(self, timeout=60):
        self.listener.settimeout(timeout)
        conn, _ = self.listener.accept()
        return RogueConnection(conn)

    def close(self):
        self.listener.close()


class RogueConnection:
    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(None)
        self.received = 0
        self._cond = threading.Condition()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            with self._cond:
                if not data:
                    self.received = -1
                    self._cond.notify_all()
                    return
                self.received += len(data)
                self._cond.notify_all()

    def send(self, data):
        self.sock.sendall(data)

    def end(self, timeout=30):
        """Closes the connection only once the client has read everything sent: after the end
        of the stream it sends its handshake again. A close with bytes unread would reset the
        connection and drop them."""
        with self._cond:
            seen = self.received
            self.sock.shutdown(socket.SHUT_WR)
            if not self._cond.wait_for(lambda: self.received != seen, timeout):
                raise AssertionError("the client did not answer the end of the stream")
        self.sock.close()


def unsent_bytes(local_port, remote_port):
    """Bytes written to the connection between the two loopback ports that the peer has not
    acknowledged yet (the send queue of the end at local_port); 0 when there is none."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(OSError), open(table) as f:
            next(f)
            for row in f:
                c = row.split()
                if (c[3] == "01" and int(c[1].rsplit(":", 1)[1], 16) == local_port
                        and int(c[2].rsplit(":", 1)[1], 16) == remote_port):
                    return int(c[4].split(":")[0], 16)
    return 0


def pending_input(tty_path):
    """Bytes waiting in a tty's input queue (unread by whoever reads that end)."""
    fd = os.open(tty_path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        count = array.array("i", [0])
        fcntl.ioctl(fd, termios.TIOCINQ, count)
        return count[0]
    finally:
        os.close(fd)


def pending_output(fd):
    """Bytes written to a tty that the other side of its pty has not taken yet."""
    count = array.array("i", [0])
    fcntl.ioctl(fd, termios.TIOCOUTQ, count)
    return count[0]


def wait_cable_drained(cable, timeout=60):
    """Until every byte written to the scanner end has been read from the port end: socat has
    taken it from the scanner end and the port end holds none. Twice in a row, so that bytes
    socat holds between its read and its write are not missed."""
    def empty():
        return pending_output(cable.scanner_fd) == 0 and pending_input(cable.port_path) == 0

    wait_until(lambda: empty() and (time.sleep(0.05) or empty()), timeout,
               "the serial port read everything written")


# --- process figures ----------------------------------------------------------------------

CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def proc_status(pid):
    """VmRSS, RssAnon (the private part), VmSize in kB and Threads, from /proc/<pid>/status."""
    wanted = {"VmRSS", "RssAnon", "VmSize", "Threads"}
    found = {}
    with open("/proc/%d/status" % pid) as f:
        for row in f:
            key, _, value = row.partition(":")
            if key in wanted:
                found[key] = int(value.split()[0])
    return found


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def cpu_seconds(pid):
    """User plus system CPU time of the process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK


def snapshot(pid):
    figures = proc_status(pid)
    figures["fds"] = fd_count(pid)
    figures["cpu"] = cpu_seconds(pid)
    return figures


def wineserver_pid(prefix=None):
    """The wineserver of the prefix (by its environment), or None."""
    prefix = prefix or os.environ.get("WINEPREFIX")
    mark = ("WINEPREFIX=%s" % prefix).encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                if not f.read().startswith("wineserver"):
                    continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if mark in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    return None


def wait_until(predicate, timeout, what, poll=0.05):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %.0f s" % (what, timeout))
        time.sleep(poll)
