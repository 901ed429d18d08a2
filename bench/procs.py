"""Process handling of the benchmarks: the one place that imports the shared test kit, the
serial cables' COM numbers, groups of stand-in hosts, the other Wine programs of the prefix
and the figures the kernel keeps for each process."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
sys.path.insert(0, os.path.join(ROOT, "tests", "reliability"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree

import morvik_system as ms  # noqa: E402
# The process figures, the private prefix and the waits: in morvik_system.py once the
# reliability helpers have joined it, in reliability_support.py before.
if hasattr(ms, "private_prefix"):
    kit = ms
else:
    import reliability_support as kit  # noqa: E402

MODES = {"paced": {}, "fast": {"FastDelivery": 1}}
HOSTS = 3
SERIAL_MODE = "baud=115200 parity=N data=8 stop=1"

# Every serial cable of the bench in one table: a COM number per (phase, column). The bench
# runs in a prefix of its own, so only these must not meet.
COM = {("main", "paced"): 50, ("fanout", "paced"): 51, ("done", "paced"): 52,
       ("takeover", "paced"): 53, ("accept", "paced"): 54, ("memory", "paced"): 55,
       ("main", "fast"): 60, ("fanout", "fast"): 61, ("done", "fast"): 62,
       ("takeover", "fast"): 63, ("accept", "fast"): 64, ("memory", "fast"): 65,
       ("rogue", "fast"): 66,
       ("fanout", "ser2net"): 70, ("latency", "ser2net"): 71, ("latency_nodelay", "ser2net"): 72,
       ("latency_byte", "floor"): 73, ("latency_chunk", "floor"): 74, ("fanout", "floor"): 75,
       ("accept", "floor"): 76,
       ("calls", "morvik"): 80, ("calls", "floor"): 81}
assert len(set(COM.values())) == len(COM), "two cables on one COM number"

# What the phases use of the test kit.
HostError = ms.HostError
SerialCable = ms.SerialCable
free_tcp_port = ms.free_tcp_port
register_dll = ms.register_dll
wait_clients = ms.wait_clients
wait_server = ms.wait_server
find_server = ms.find_server
listening_sockets = ms.listening_sockets
client_connections = ms.client_connections
pending_accepts = ms.pending_accepts
field_text = ms.field_text
end_process = ms.end_process
private_prefix = kit.private_prefix
wineserver_pid = kit.wineserver_pid
snapshot = kit.snapshot
cpu_seconds = kit.cpu_seconds
wait_until = kit.wait_until


def settings(com):
    return "COM%d: %s" % (com, SERIAL_MODE)


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


class Barcodes:
    """13-digit barcodes (the length of an EAN-13) that never repeat within a run."""

    def __init__(self, first=2000000000000):
        self.serial = first

    def next(self):
        self.serial += 1
        return "%013d" % self.serial

    def many(self, n):
        return [self.next() for _ in range(n)]


def new_host(exe, mode, tcp_port, sections, name, *options):
    return ms.Host(exe, tcp_port, sections, options or ("--seconds", "86400"), name=name,
                   kesto=MODES[mode])


class HostGroup:
    """Hosts of one mode on one cable and TCP port; the first holds the port server. Every
    host is connected and accepted when start() returns; close() ends them all."""

    def __init__(self, exe, mode, cable, tcp_port, names):
        self.exe, self.mode, self.cable, self.tcp_port = exe, mode, cable, tcp_port
        self.names = names
        self.hosts = []

    def start(self):
        sections = {1: settings(self.cable.com)}
        try:
            for i, name in enumerate(self.names):
                h = new_host(self.exe, self.mode, self.tcp_port, sections, name)
                self.hosts.append(h)
                h.wait_ready()
                if i == 0:
                    ms.wait_server([h], self.cable)
                    ms.wait_listener(self.tcp_port)
                    ms.wait_clients(self.tcp_port, 1)
            ms.wait_clients(self.tcp_port, len(self.names))
        except Exception:
            self.close()
            raise
        return self

    def add(self, name):
        h = new_host(self.exe, self.mode, self.tcp_port, {1: settings(self.cable.com)}, name)
        self.hosts.append(h)
        h.wait_ready()
        return h

    def warm(self, codes, probe=None, count=3):
        """A few scans through every host (and the probe), so first-use costs are paid."""
        for _ in range(count):
            code = codes.next()
            self.cable.scan(code)
            for h in self.hosts:
                h.wait_event(code, timeout=30)
            if probe:
                probe.arrivals(code.encode(), 30)

    def close(self):
        for h in self.hosts:
            h.close()
        self.hosts = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


def wine_programs(exclude):
    """Unix pids of the other Wine programs of this prefix (Wine's own services)."""
    mark = ("WINEPREFIX=%s" % os.environ["WINEPREFIX"]).encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) in exclude:
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if b".exe" not in f.read():
                    continue
        except OSError:
            continue
        found.append(int(pid))
    return found


def cpu_ms(pids):
    """{pid: CPU time so far in ms, or None for a process that is gone}."""
    out = {}
    for p in pids:
        try:
            out[p] = cpu_seconds(p) * 1000.0
        except OSError:
            out[p] = None
    return out


def tcp_connections(port):
    """{peer port: state} of the server-side ends of connections to 127.0.0.1:port, from the
    kernel's table ("01" established). A client's end is established as soon as its
    handshake is answered, even when the listen backlog was full and the server's end is
    still waiting for it: only the server's end tells that the server took it."""
    out = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    c = row.split()
                    if int(c[1].rsplit(":", 1)[1], 16) == port and c[3] != "0A":
                        out[int(c[2].rsplit(":", 1)[1], 16)] = c[3]
        except OSError:
            pass
    return out


def server_ends(port):
    """Connections to the port that the server's side has established."""
    return sum(1 for state in tcp_connections(port).values() if state == "01")
