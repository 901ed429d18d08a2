r"""The Python test kit: drives the whole system on one Linux machine: stand-in host processes
(morvikhost.exe) under Wine that load the registered Morvik.dll, a simulated scanner on a
socat pty pair linked as a COM port, and the port server that one of the hosts starts inside
itself; barcode streams and models of how the system cuts them, misbehaving peers of the
barcode channel, process figures from /proc and a Wine prefix of a test's own.

Used by every Python test (`import morvik_system as kit`; the test run puts tests/system on
PYTHONPATH), scripts/demo.py and the benchmarks. Everything runs in the Wine
prefix named by $WINEPREFIX, which the caller makes (scripts/wine-prefix.sh). Times are
time.time() seconds (the wall clock, comparable with the hosts' EPOCHMS field) unless a
name ends in _ms.

Functions
    free_tcp_port() -> int                  a TCP port that nobody uses right now
    tcp_port_taken(port) -> bool            whether something listens on (or binds) the port
    register_dll(dll, folder, unregister=False)
                                            copies Morvik.dll to C:\<folder>\ and registers it
                                            with the regsvr32 of its bitness (or unregisters)
    use_registration(dll)                   registers dll, or with None checks that the test
                                            run registered it (`morvik_system.py register DLL`)
    pe_bits(path) -> 32 or 64               a program's or DLL's bitness
    wine_system(bits, program, *args)       the prefix's regsvr32/cscript/reg of that bitness
    write_config(directory, tcp_port, com_sections)
                                            Morvik.cfg: [Kesto] Port and one [Com<N>]
                                            SerialPortSettings per {N: text}; kesto: more
                                            [Kesto] keys, e.g. {"FastDelivery": 1}
    listening_sockets(tcp_port) -> set      socket inodes listening on the port (any process)
    client_connections(tcp_port) -> int     established connections to the port (client ends)
    pending_accepts(tcp_port) -> int        connections the server has not accepted yet
    wait_clients(tcp_port, count, timeout)  polls until at least count clients are connected
                                            and accepted
    wait_listener(tcp_port, timeout, old=()) -> (inode, seen)
                                            polls until a listening socket not in old exists
    device_holders(path) -> set             Unix pids of Wine programs that have the device open
    kill_pid(pid)                           SIGKILL to one pid
    end_process(proc)                       SIGTERM to a helper process (socat, ser2net), SIGKILL
                                            when it has not ended after 5 s
    latency_ms(event, sent) -> float        event.epoch_ms minus the send time
    field_text(field) -> str                a TEXT field of the host's lines, decoded
    unittest_main(globals())                a test program's entry: --host/--dll into ARGS
                                            and the registration
    log_texts(directory) -> list            Morvik.log's lines there without time stamps
    cpu_seconds(pid) / proc_status(pid)     CPU time so far / VmRSS, RssAnon, VmSize, Threads
    snapshot(pid)                           proc_status with fds and cpu
    default_port()                          a context holding port 2010 for the whole machine
    com_numbers(owner)                      a test's COM numbers (tests/support/com_numbers.txt)
    settings(com, mode) / report(text)      a SerialPortSettings text / a finding on stderr
    wait_until(predicate, timeout, what)    polls with a deadline
    wait_progress(done, progress, stall, what)
                                            polls until done(), failing when progress() stalls;
                                            events_of(hosts) is such a progress
    private_prefix(tag)                     a Wine prefix of the caller's own (context)
    BarcodeStream, cut_barcodes, frame_texts, as_host_text, host_bytes
                                            seeded barcodes and models of how they are cut
    RogueClient, RogueServer                misbehaving peers of the barcode channel
    wait_cable_drained(cable)               the port end has read every byte written
    send_until(cable, make_chunk, done)     floods the scanner end until done(written);
                                            overflows_queue is one such done
    queue_overflowed(host)                  the port server logged a full barcode queue
    SERVER_QUEUE                            the port server's queue bound (1,000)
    remove_com_link(com)                    COM<com> names no device in the prefix

class SerialCable(com, prefix=None)         a socat pty pair; its port end is COM<com>
    start() / stop()  (also a context manager)
    scan(text, terminator=b"\r") -> float    writes a barcode to the scanner end; send time
    write(raw)                              any bytes to the scanner end
    holders() -> set                        Unix pids of Wine programs holding the port end

class Host(exe, tcp_port, com_sections, options=(), name=None, base_dir=None, machine=True,
           kesto=None)
    A private copy of morvikhost.exe in a run directory of its own (with its Morvik.cfg),
    started with --machine (unless machine=False: the human output); a thread reads its
    lines with their arrival time.
    wait_ready(timeout)                     the READY line, or HostError
    wait_line(kind, timeout, after=0) -> (number, fields)
                                            the first line of that kind from line number
                                            `after` on (for reading the lines in order)
    lines() / output()                      every line so far (as fields / as text)
    wait_event(text, timeout, since=0)      the first EVENT with that data after the first
                                            `since` events (see event_count()), as Event
    events() / barcodes()                   every EVENT so far (as Event / its data), in order
    wait_exit(timeout) -> int               the exit code; done() gives the DONE line's fields
    stop_cleanly(limit_ms, reason) -> (done_ms, exited_s)
                                            Ctrl+C (or the given end), then HostError unless
                                            it ends cleanly and Done took under limit_ms
    ended_cleanly(reason)                   the same for a host that ends by itself
    kill() / interrupt() / close()          SIGKILL / Ctrl+C / kill and clean up
    unix_pid, log(), leftovers()

find_server(hosts, cable) -> Host or None   the host whose process holds the port server
wait_server(hosts, cable, timeout) -> (Host, seen)
                                            polls until one of hosts holds it

Which process holds the port server: the one that has the cable's port end open (the
server listens first, then opens its serial port and keeps it until it is destroyed). The
listening socket itself does not tell: Wine 8 keeps listening and accepted sockets inside
wineserver, so `ss -ltnp` shows only wineserver for them. A new listening socket is told
from the old one by its inode.

Port-server takeover: old = listening_sockets(port); kill the host from find_server;
wait_listener(port, old=old) gives the moment the survivor listens, wait_server over the
other hosts which one it is.

A host that is connected but not yet accepted by the server misses the barcodes broadcast
meanwhile: call wait_clients before scanning. Hosts run until interrupt() unless options
say --seconds or --events.

Example:
    os.environ["WINEPREFIX"]  # made by wineprefix_create
    register_dll("build/module/Morvik.dll")
    port = free_tcp_port()
    with SerialCable(30) as cable:
        hosts = [Host("build/tools/host/morvikhost.exe", port, {1: "COM30: baud=9600"},
                      name="h%d" % n) for n in range(2)]
        for h in hosts:
            h.wait_ready()
        wait_clients(port, 2)
        sent = cable.scan("4607001234562")
        print([latency_ms(h.wait_event("4607001234562"), sent) for h in hosts])
        for h in hosts:
            h.close()
"""
import array
import collections
import contextlib
import fcntl
import os
import random
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")
PROGID = "AddIn.MorvikAddIn"
# Where the test run registers the DLL once for every driver (C:\Morvik\Morvik.dll).
RUN_FOLDER = "Morvik"
# A clean stop of a host, Done included: 2.5 times a thread's 2,000 ms stop time-out, so a
# loaded machine passes, and half the 10-second socket time-outs, so a Done that waits one
# of them out does not.
STOP_LIMIT_MS = 5000
# Free ports are taken from here: below the range Linux (32768..) and Windows (49152..) give
# connecting sockets, so no connection's own end takes one between the choice and its use.
FREE_PORTS = range(20000, 32768)
# The channel's default port. A test that needs it (a host or client without a Port key) holds
# it for the whole machine through this lock, which the C++ tests take with flock(1) too: the
# 32- and 64-bit runs go on side by side and would serve each other's hosts.
DEFAULT_PORT = 2010
DEFAULT_PORT_LOCK = "/tmp/morvik-tcp-2010.lock"
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
COM_TABLE = os.path.join(ROOT, "tests", "support", "com_numbers.txt")


class HostError(AssertionError):
    pass


Event = collections.namedtuple("Event", "host_ms win_pid source message data epoch_ms read_at")
Event.__doc__ = """One EVENT line: host_ms since the host started, the host's Windows pid, the
three texts, epoch_ms (wall clock when the add-in raised it; None from an older host) and
read_at (when this script read the line)."""


def field_text(field):
    """A TEXT field of the machine lines: UTF-16 code units in hex, '-' when empty."""
    return "" if field == "-" else bytes.fromhex(field).decode("utf-16-be")


def _prefix():
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        raise RuntimeError("WINEPREFIX must name a private Wine prefix")
    return prefix


def free_tcp_port():
    """At random, so that drivers running side by side rarely try the same one."""
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.choice(FREE_PORTS)
        if not tcp_port_taken(port):
            return port
    raise RuntimeError("no free TCP port in %d..%d" % (FREE_PORTS[0], FREE_PORTS[-1]))


def tcp_port_taken(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        # Connections of earlier tests waiting out TIME_WAIT on the port do not take it (Windows
        # and Wine bind over them too); a listener does.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return True
    return port in _listening_inodes_by_port()


@contextlib.contextmanager
def default_port(timeout=600):
    """Holds DEFAULT_PORT for this machine while the block runs; fails, never skips, when a
    program outside the lock has it."""
    fd = os.open(DEFAULT_PORT_LOCK, os.O_RDWR | os.O_CREAT, 0o666)
    try:
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise HostError("%s held by another test for %d s" % (DEFAULT_PORT_LOCK, timeout))
                time.sleep(0.2)
        if tcp_port_taken(DEFAULT_PORT):
            raise HostError("TCP port %d is taken by a program outside the tests' lock: the test "
                            "needs it" % DEFAULT_PORT)
        yield DEFAULT_PORT
    finally:
        os.close(fd)


def com_numbers(owner):
    """The COM numbers that tests/support/com_numbers.txt gives owner (a range)."""
    with open(COM_TABLE) as f:
        for row in f:
            cells = row.split("#", 1)[0].split()
            if cells and cells[0] == owner:
                return range(int(cells[1]), int(cells[2]) + 1)
    raise KeyError("%s has no COM numbers in %s" % (owner, COM_TABLE))


def wine(*args, timeout=120):
    return subprocess.run([WINE_RUN, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)


# Debian's wine starts the prefix's own programs as their 32-bit copies, even from System32;
# the 64-bit ones need the 64-bit loader (a win64 prefix).
WINE64 = "/usr/lib/wine/wine64"


def wine_system(bits, program, *args, timeout=120):
    """One of the prefix's own programs (regsvr32, cscript, reg) of the given bitness."""
    if bits == 64:
        command = [WINE64, "C:\\windows\\system32\\%s.exe" % program, *args]
        env = dict(os.environ, WINEDEBUG=os.environ.get("WINEDEBUG", "-all"), LC_ALL="ru_RU.UTF-8")
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, env=env)
    return wine(program, *args, timeout=timeout)


def pe_bits(path):
    """32 or 64: the bitness of a Windows program or DLL, from its PE header."""
    with open(path, "rb") as f:
        head = f.read(4096)
    at = int.from_bytes(head[0x3C:0x40], "little")
    magic = int.from_bytes(head[at + 24:at + 26], "little")
    return {0x10B: 32, 0x20B: 64}[magic]


def register_dll(dll, folder="morvik-system", unregister=False):
    """Under drive_c, so the registration holds a stable Windows path; the regsvr32 of the
    DLL's own bitness registers it."""
    target_dir = os.path.join(_prefix(), "drive_c", folder)
    os.makedirs(target_dir, exist_ok=True)
    shutil.copy(dll, os.path.join(target_dir, "Morvik.dll"))
    win_path = "C:\\%s\\Morvik.dll" % folder
    r = wine_system(pe_bits(dll), "regsvr32", "/s", *(["/u"] if unregister else []), win_path)
    if r.returncode != 0:
        raise RuntimeError("regsvr32 %s failed: %d %s" % (win_path, r.returncode,
                                                          (r.stdout + r.stderr).decode("utf-8", "replace")))
    return win_path


def use_registration(dll):
    """Registers dll at the run's path, or with None checks that the test run did: a driver run
    by hand passes --dll, under ctest the run registers the DLL once before all drivers."""
    if dll:
        return register_dll(dll, RUN_FOLDER)
    r = wine("reg", "query", "HKCR\\%s\\CLSID" % PROGID)
    if r.returncode != 0:
        raise RuntimeError("%s is not registered in %s: pass --dll, or run `%s register DLL` first"
                           % (PROGID, _prefix(), os.path.basename(__file__)))
    return None


def write_config(directory, tcp_port, com_sections, kesto=None):
    lines = ["[Kesto]", "Port=%d" % tcp_port]
    # kesto: a dict of keys, or ready lines such as "FastDelivery=1"
    if isinstance(kesto, dict):
        lines += ["%s=%s" % item for item in sorted(kesto.items())]
    else:
        lines += list(kesto or ())
    for n, settings in sorted(com_sections.items()):
        lines += ["[Com%d]" % n, "SerialPortSettings=%s" % settings]
    with open(os.path.join(directory, "Morvik.cfg"), "w", newline="") as f:
        f.write("\r\n".join(lines) + "\r\n")


def _tcp_rows():
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    yield row.split()
        except OSError:
            pass


def _port_of(address):
    return int(address.rsplit(":", 1)[1], 16)


def _listening_inodes_by_port():
    """{port: set of socket inodes} of the TCP sockets in the LISTEN state (IPv4 and IPv6)."""
    found = collections.defaultdict(set)
    for c in _tcp_rows():
        if c[3] == "0A":
            found[_port_of(c[1])].add(c[9])
    return found


def listening_sockets(tcp_port):
    return set(_listening_inodes_by_port().get(tcp_port, ()))


def client_connections(tcp_port):
    """Client ends of established connections to the port: one per connected add-in."""
    return sum(1 for c in _tcp_rows() if c[3] == "01" and _port_of(c[2]) == tcp_port)


def pending_accepts(tcp_port):
    """Connections the kernel completed that the server has not accepted yet (the receive
    queue of a listening socket is its accept backlog)."""
    return sum(int(c[4].split(":")[1], 16) for c in _tcp_rows()
               if c[3] == "0A" and _port_of(c[1]) == tcp_port)


def wait_clients(tcp_port, count, timeout=30, poll=0.02):
    """Until at least count clients are connected and the server has accepted them all:
    from then on each of them gets every barcode."""
    deadline = time.monotonic() + timeout
    while client_connections(tcp_port) < count or pending_accepts(tcp_port):
        if time.monotonic() > deadline:
            raise HostError("%d of %d clients connected to port %d, %d not accepted, within %.1f s" %
                            (client_connections(tcp_port), count, tcp_port,
                             pending_accepts(tcp_port), timeout))
        time.sleep(poll)


def wait_listener(tcp_port, timeout=30, old=(), poll=0.01):
    deadline = time.monotonic() + timeout
    while True:
        fresh = listening_sockets(tcp_port) - set(old)
        if fresh:
            return min(fresh), time.time()
        if time.monotonic() > deadline:
            raise HostError("no new listening socket on port %d within %.1f s" % (tcp_port, timeout))
        time.sleep(poll)


def _command_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def device_holders(path, among=None):
    """Unix pids of Wine programs (of the pids among, or any) that have the character device
    open. wineserver keeps a copy of every device a program opens, and socat holds the other
    side: both left out. Only Windows programs' descriptors are looked at: a scan of every
    process's costs a loaded machine dearly when polled."""
    try:
        rdev = os.stat(path).st_rdev
    except OSError:
        return set()
    pids = set()
    candidates = among if among is not None else [p for p in os.listdir("/proc") if p.isdigit()]
    for pid in map(str, candidates):
        name = _command_name(int(pid))
        # A Windows program's name, or one cut to the kernel's 15 characters.
        if name.startswith("wineserver") or not (name.endswith(".exe") or len(name) == 15):
            continue
        fd_dir = "/proc/%s/fd" % pid
        try:
            fds = os.listdir(fd_dir)
        except OSError:
            continue
        for fd in fds:
            try:
                st = os.stat(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if stat.S_ISCHR(st.st_mode) and st.st_rdev == rdev:
                pids.add(int(pid))
                break
    return pids


def kill_pid(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def end_process(proc, grace=5):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=grace)


def latency_ms(event, sent):
    return event.epoch_ms - sent * 1000.0


class SerialCable:
    """A socat pty pair. Its port end is linked as COM<com> in the prefix (what the port
    server opens); this script keeps the scanner end open and writes barcodes into it."""

    def __init__(self, com, prefix=None):
        self.com = com
        self.prefix = prefix or _prefix()
        self.dir = None
        self.proc = None
        self.scanner_fd = None
        self.link = os.path.join(self.prefix, "dosdevices", "com%d" % com)

    def start(self, timeout=10):
        # Two tests on one COM name would read each other's scans: the numbers are given out
        # in tests/support/com_numbers.txt, and a link already there is a collision.
        if os.path.lexists(self.link):
            raise RuntimeError("COM%d is linked already (%s -> %s): another test uses it; see %s"
                               % (self.com, self.link, os.readlink(self.link), COM_TABLE))
        self.dir = tempfile.mkdtemp(prefix="morvik-cable-")
        self.port_path = os.path.join(self.dir, "port")
        self.scanner_path = os.path.join(self.dir, "scanner")
        self._log = open(os.path.join(self.dir, "socat.log"), "wb")
        self.proc = subprocess.Popen(
            ["socat", "-d", "-d", "pty,raw,echo=0,link=" + self.scanner_path,
             "pty,raw,echo=0,link=" + self.port_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._log)
        deadline = time.monotonic() + timeout
        while not (os.path.exists(self.port_path) and os.path.exists(self.scanner_path)):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("socat made no pty pair")
            time.sleep(0.02)
        self.scanner_fd = os.open(self.scanner_path, os.O_RDWR | os.O_NOCTTY)
        os.symlink(self.port_path, self.link)
        return self

    def write(self, raw):
        view = memoryview(raw)
        while view:
            view = view[os.write(self.scanner_fd, view):]

    def holders(self, among=None):
        return device_holders(self.port_path, among)

    def scan(self, text, terminator=b"\r"):
        """Sends one barcode; returns the wall-clock time just before the write."""
        if isinstance(text, str):
            text = text.encode("latin-1")
        sent = time.time()
        self.write(text + terminator)
        return sent

    def stop(self):
        if self.scanner_fd is not None:
            os.close(self.scanner_fd)
            self.scanner_fd = None
        if os.path.islink(self.link) and self.dir and os.readlink(self.link).startswith(self.dir):
            os.unlink(self.link)
        if self.proc is not None:
            end_process(self.proc)
            self.proc = None
            self._log.close()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Host:
    """One stand-in host process. options go to morvikhost.exe after --machine (for
    instance "--seconds", "60" or "--events", "10")."""

    def __init__(self, exe, tcp_port, com_sections, options=(), name=None, base_dir=None,
                 machine=True, kesto=None):
        self.dir = tempfile.mkdtemp(prefix="morvik-host-", dir=base_dir)
        self.name = name or os.path.basename(self.dir)
        self.exe = os.path.join(self.dir, "morvikhost.exe")
        shutil.copy(exe, self.exe)
        write_config(self.dir, tcp_port, com_sections, kesto)
        self._cond = threading.Condition()
        self._lines = []  # (read_at, fields)
        self._ended = False
        self._wake_r, self._wake_w = os.pipe()  # ends the reader before the pipe is closed
        self.exit_code = None
        self.machine = machine
        try:
            mode = ["--machine"] if machine else []
            self.proc = subprocess.Popen([WINE_RUN, self.exe, *mode, *options], cwd=self.dir,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT)
        except OSError:
            os.close(self._wake_r)
            os.close(self._wake_w)
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        self.started_at = time.time()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    @property
    def unix_pid(self):
        # wine-run and Debian's wine wrapper exec the loader: the pid stays that of the program.
        return self.proc.pid

    def _read(self):
        # Line by line from the raw pipe. The end of the pipe is no sign that the host has
        # ended: Wine's desktop process (explorer.exe), started by the first program that
        # needs a window, inherits the standard handles and keeps them open.
        fd = self.proc.stdout.fileno()
        pending = b""
        while True:
            ready, _, _ = select.select([fd, self._wake_r], [], [])
            # Read and take in under the lock, so that wait_exit sees either bytes in the pipe
            # or the lines they made.
            with self._cond:
                chunk = os.read(fd, 65536) if fd in ready else b""
                if not chunk:
                    self._ended = True
                    self._cond.notify_all()
                    return
                pending += chunk
                *whole, pending = pending.split(b"\n")
                now = time.time()
                for raw in whole:
                    fields = raw.decode("utf-8", "replace").rstrip("\r").split(" ")
                    self._lines.append((now, fields))
                self._cond.notify_all()

    def _drained(self):
        """After the exit: every byte the host wrote has been read (or the pipe ended)."""
        if self._ended:
            return True
        pending = array.array("i", [0])
        fcntl.ioctl(self.proc.stdout.fileno(), termios.FIONREAD, pending)
        return pending[0] == 0

    def lines(self):
        with self._cond:
            return [fields for _, fields in self._lines]

    def output(self):
        return "\n".join(" ".join(f) for f in self.lines())

    def _wait_for(self, match, timeout, what, start=0):
        """The first line (number, read_at, fields) from number start on for which
        match(fields) holds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self._lines)):
                    if match(self._lines[i][1]):
                        return (i, *self._lines[i])
                start = len(self._lines)
                left = deadline - time.monotonic()
                ended = self._ended or (self.proc.poll() is not None and self._drained())
                if ended or left <= 0:
                    break
                self._cond.wait(min(left, 0.1))
        raise HostError("%s: no %s within %.1f s%s; output:\n%s\n%s" % (
            self.name, what, timeout, " (the host ended)" if ended else "",
            self.output(), self.log()))

    def wait_ready(self, timeout=60):
        return self._wait_for(lambda f: f[0] == "READY", timeout, "READY")[2]

    def wait_line(self, kind, timeout=30, after=0):
        """The first line of that kind (its first field) from line number `after` on, as
        (number, fields); HostError when none comes in time or the host ends first."""
        number, _, fields = self._wait_for(lambda f: f[0] == kind, timeout, kind + " line", after)
        return number, fields

    @staticmethod
    def _event(read_at, f):
        epoch = int(f[6]) if len(f) > 6 else None
        return Event(int(f[1]), int(f[2]), field_text(f[3]), field_text(f[4]), field_text(f[5]),
                     epoch, read_at)

    def event_count(self):
        with self._cond:
            return sum(1 for _, f in self._lines if f[0] == "EVENT")

    def wait_event(self, data, timeout=30, since=0):
        """The first EVENT with that data after the first `since` events (event_count()
        taken before a scan tells a repeated barcode from its earlier arrival)."""
        seen = [0]

        def match(f):
            if f[0] != "EVENT":
                return False
            seen[0] += 1
            return seen[0] > since and field_text(f[5]) == data

        _, read_at, f = self._wait_for(match, timeout, "event %r" % data[:40])
        return self._event(read_at, f)

    def events(self):
        with self._cond:
            return [self._event(t, f) for t, f in self._lines if f[0] == "EVENT"]

    def barcodes(self):
        return [e.data for e in self.events() if e.source == PROGID and e.message == "Barcode"]

    def wait_exit(self, timeout=60):
        self.exit_code = self.proc.wait(timeout=timeout)
        # The host is gone, so nothing more comes: wait until its last bytes were taken in.
        deadline = time.monotonic() + 10
        with self._cond:
            while not self._drained() and time.monotonic() < deadline:
                self._cond.wait(0.02)
        return self.exit_code

    def done(self):
        """Fields of the DONE line (DONE MS PID DURATION HR REASON), or None."""
        for f in self.lines():
            if f[0] == "DONE":
                return f
        return None

    def is_running(self):
        return self.proc.poll() is None

    def stop_cleanly(self, limit_ms=STOP_LIMIT_MS, reason="ctrl", end=None):
        """Ends the host by end() (Ctrl+C when None) and checks that it stopped cleanly: exit
        code 0, a DONE line with S_OK and that reason, Done under limit_ms, no connection
        reference kept, no process left. Returns (Done's ms, seconds until the exit)."""
        asked = time.monotonic()
        (end or self.interrupt)()
        try:
            code = self.wait_exit(timeout=max(30, 3 * limit_ms / 1000.0))
        except subprocess.TimeoutExpired:
            raise HostError("%s: still running %.0f s after the stop was asked; output:\n%s\n%s"
                            % (self.name, time.monotonic() - asked, self.output(), self.log()))
        exited = time.monotonic() - asked
        done = self.done()
        problems = []
        if code != 0:
            problems.append("exit code %s" % code)
        if done is None:
            problems.append("no DONE line")
        else:
            if done[4:6] != ["0x00000000", reason]:
                problems.append("DONE %s, expected 0x00000000 %s" % (" ".join(done[4:]), reason))
            if int(done[3]) >= limit_ms:
                problems.append("Done took %s ms, limit %d ms" % (done[3], limit_ms))
        refs = [f[3] for f in self.lines() if f[0] == "REFS"]
        if self.machine and refs != ["0"]:
            problems.append("connection references kept: %s" % refs)
        if self.leftovers():
            problems.append("processes left running: %s" % self.leftovers())
        if problems:
            raise HostError("%s did not stop cleanly: %s; output:\n%s\n%s" % (
                self.name, "; ".join(problems), self.output(), self.log()))
        return int(done[3]), exited

    def ended_cleanly(self, reason, limit_ms=STOP_LIMIT_MS):
        """The checks of stop_cleanly for a host that ends by itself (--events, --seconds)."""
        return self.stop_cleanly(limit_ms, reason, end=lambda: None)

    def kill(self):
        kill_pid(self.unix_pid)

    def interrupt(self):
        # Wine turns SIGINT into the console's CTRL_C_EVENT: the host calls Done and ends.
        self.proc.send_signal(signal.SIGINT)

    def leftovers(self):
        """Pids still running from this host's directory (in the Unix or Windows form)."""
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
                return "Morvik.log of %s:\n%s" % (self.name, f.read().decode("cp1251", "replace"))
        except OSError:
            return "(no Morvik.log in %s)" % self.name

    def close(self):
        if self.proc.poll() is None:
            self.kill()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        for pid in self.leftovers():
            kill_pid(pid)
        os.write(self._wake_w, b"x")
        self._reader.join(timeout=10)
        self.proc.stdout.close()
        os.close(self._wake_r)
        os.close(self._wake_w)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def find_server(hosts, cable):
    pids = cable.holders(among=[h.unix_pid for h in hosts])
    for h in hosts:
        if h.unix_pid in pids:
            return h
    return None


def wait_server(hosts, cable, timeout=30, poll=0.05):
    deadline = time.monotonic() + timeout
    while True:
        h = find_server(hosts, cable)
        if h is not None:
            return h, time.time()
        if time.monotonic() > deadline:
            raise HostError("none of %s holds COM%d within %.1f s" %
                            ([x.name for x in hosts], cable.com, timeout))
        time.sleep(poll)


def unittest_main(module_globals):
    """Entry point of a unittest program that drives the host: parses --host and --dll (made
    absolute) into the module's ARGS, hands the remaining arguments to unittest."""
    import argparse
    import sys
    import unittest
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--dll", help="register this DLL first (default: the run registered it)")
    # The other bitness's build, for the tests where 32- and 64-bit hosts meet.
    parser.add_argument("--host32")
    parser.add_argument("--dll32")
    args, rest = parser.parse_known_args()
    for name in ("host", "dll", "host32", "dll32"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    module_globals["ARGS"] = args
    unittest.main(module=module_globals["__name__"], argv=[sys.argv[0], "-v", *rest])


def log_texts(directory):
    """The lines of Morvik.log in directory without their time stamps; [] without a log."""
    try:
        with open(os.path.join(directory, "Morvik.log"), "rb") as f:
            raw = f.read().decode("cp1251", "replace")
    except OSError:
        return []
    return [line[20:] for line in raw.split("\r\n") if line]  # "dd/mm/yyyy hh:mm:ss "


def cpu_seconds(pid):
    """User plus system CPU time of a Unix process so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK


def remove_com_link(com, prefix=None):
    """Makes sure COM<com> names no device in the prefix."""
    link = os.path.join(prefix or _prefix(), "dosdevices", "com%d" % com)
    if os.path.lexists(link):
        os.unlink(link)


# --- barcodes, peers of the channel and process figures (the reliability tests, bench) ---

MAX_TEXT = 1023
MODE = "baud=115200 parity=N data=8 stop=1"


def settings(com, mode=MODE):
    """A ComN section's SerialPortSettings for COM<com>."""
    return "COM%d: %s" % (com, mode)


def report(text):
    """A figure or finding of a test, on stderr (ctest shows it with the test's output)."""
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


def send_until(cable, make_chunk, done, every=1):
    """Writes make_chunk() to the scanner end as fast as the port takes it until done(written),
    asked every `every` chunks with the bytes written so far; returns them."""
    written = bytearray()
    chunks = 0
    while not (chunks % every == 0 and done(written)):
        chunk = make_chunk()
        written += chunk[:os.write(cable.scanner_fd, chunk)]
        chunks += 1
    return bytes(written)


def queue_overflowed(host):
    """Whether the port server in host has logged a full barcode queue. It logs an overflow
    episode once it has ended (a second without drops), not while the flood goes on."""
    return any("barcode queue full" in t for t in log_texts(host.dir))


# The port server's queue: beyond this many barcodes it drops the oldest.
SERVER_QUEUE = 1000


def overflows_queue(written):
    """A done() for send_until: bytes enough to overflow the server's queue three times over
    (it sends but a few barcodes while they are read)."""
    return len(cut_barcodes(bytes(written))) > 3 * SERVER_QUEUE


def wait_cable_drained(cable, stall=60):
    """Until every byte written to the scanner end has been read from the port end: socat has
    taken it from the scanner end and the port end holds none. Twice in a row, so that bytes
    socat holds between its read and its write are not missed. The pty buffers hold tens of
    kilobytes and a loaded machine reads them slowly: it fails only when the reading stalls,
    stall seconds without a byte taken."""
    def pending():
        return pending_output(cable.scanner_fd) + pending_input(cable.port_path)

    left, moved = pending(), time.monotonic()
    while True:
        now = pending()
        if now == 0:
            time.sleep(0.05)
            if pending() == 0:
                return
        elif now != left:
            left, moved = now, time.monotonic()
        elif time.monotonic() - moved > stall:
            raise AssertionError("the serial port read nothing of %d bytes for %d s" % (now, stall))
        time.sleep(0.05)


# --- process figures ----------------------------------------------------------------------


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


def wait_progress(done, progress, stall, what, poll=0.05):
    """Polls until done(); AssertionError naming what when progress() (a count that grows as
    the work goes on, e.g. events received) stays the same for stall seconds. A loaded machine
    may be slow, but it keeps moving."""
    seen, moved = progress(), time.monotonic()
    while not done():
        now = progress()
        if now != seen:
            seen, moved = now, time.monotonic()
        elif time.monotonic() - moved > stall:
            raise AssertionError("%s: no progress for %.0f s (at %s)" % (what, stall, now))
        time.sleep(poll)


def events_of(hosts):
    """A progress count for wait_progress: every event of every host so far."""
    return lambda: sum(h.event_count() for h in hosts)


def wait_until(predicate, timeout, what, poll=0.05):
    """Polls predicate until it holds; AssertionError naming what after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %.0f s" % (what, timeout))
        time.sleep(poll)


if __name__ == "__main__":
    import sys
    # The test run's registration, once for every driver: morvik_system.py register DLL
    if len(sys.argv) != 3 or sys.argv[1] != "register":
        sys.exit("usage: morvik_system.py register DLL")
    print("registered", use_registration(os.path.abspath(sys.argv[2])))
