"""One barcode to many plain TCP clients (the port server, ser2net, Wine's bare send loop),
and many clients connecting at once."""
import random
import time

import procs
from clients import FloorForward, Ser2net, TimedClients, connect_storm
from procs import log
from results import AcceptStorm, Fanout

SIZES = (16, 128)
REPEATS = 9
STORM = 128
# A scan every so often while the storm connects: the first that every client gets tells
# when all were served.
STORM_SCAN_EVERY_S = 0.05
STORM_SECONDS = 60


def quick():
    global SIZES, REPEATS, STORM
    SIZES, REPEATS, STORM = (4, 16), 3, 16


def run(ctx, column):
    """Fan-out through the port server of one mode, ser2net or floorfwd.exe (chunk reads, the
    largest size only: what a bare send() loop under Wine costs)."""
    sizes = (max(SIZES),) if column == "floor" else SIZES
    log("%s: fan-out to %s clients" % (column, sizes))
    out = ctx.results.column(column).fanout
    with procs.SerialCable(procs.COM[("fanout", column)]) as cable:
        for n in sizes:
            with Server(ctx, column, cable, n) as server:
                out[n] = fan_out(ctx, cable, server, n)


def accept(ctx, column):
    log("%s: %d clients connecting at once" % (column, STORM))
    with procs.SerialCable(procs.COM[("accept", column)]) as cable, Server(ctx, column, cable, STORM) as server:
        # A logon storm meets a server that already serves: a new server reads nothing during
        # its read grace (1 s fast, 2 s paced), which is no cost of accepting.
        server.serving(ctx)
        ctx.results.column(column).accept = storm(ctx, cable, server)


class Server:
    """What the clients connect to: a port server in a host of the mode (its own client is one
    connection more), ser2net, or floorfwd.exe accepting exactly `clients`."""

    def __init__(self, ctx, column, cable, clients):
        self.ctx, self.column, self.cable, self.count = ctx, column, cable, clients
        self.port = procs.free_tcp_port()
        self.own = 0
        self.delimiter = b"\r"
        self.hello = b""
        self.parts = []

    def __enter__(self):
        try:
            if self.column in procs.MODES:
                self.parts.append(procs.HostGroup(self.ctx.args.host, self.column, self.cable, self.port,
                                                  ["holder"]).start())
                # The add-in's handshake (the server never reads it).
                self.own, self.delimiter, self.hello = 1, b"\0", b"TEST\0"
            elif self.column == "ser2net":
                self.parts.append(Ser2net(self.cable.port_path, self.port, max_connections=self.count + 8))
            else:
                self.parts.append(FloorForward(self.ctx.args.floor, self.port, procs.settings(self.cable.com),
                                               self.count, "chunk"))
        except Exception:
            self.__exit__()
            raise
        return self

    def serving(self, ctx):
        """Returns once a port server passes scans on (its own host got one)."""
        for p in self.parts:
            if isinstance(p, procs.HostGroup):
                p.warm(ctx.codes, count=1)

    def __exit__(self, *exc):
        for p in self.parts:
            p.close() if isinstance(p, procs.HostGroup) else p.stop()
        self.parts = []


def fan_out(ctx, cable, server, n):
    rng = random.Random(9)
    clients = TimedClients(server.port, 0, server.delimiter)
    try:
        added = time.monotonic()
        while len(clients.socks) < n:
            clients.add(server.port)
            if len(clients.socks) % 16 == 0:
                procs.wait_clients(server.port, len(clients.socks) + server.own, timeout=120)
        procs.wait_clients(server.port, n + server.own, timeout=120)
        connect_s = time.monotonic() - added
        first_to_all(ctx, cable, clients, 5)
        firsts, lasts, spreads = [], [], []
        for _ in range(REPEATS):
            time.sleep(rng.uniform(0.1, 0.9))
            code = ctx.codes.next()
            sent = cable.scan(code)
            arrived = clients.arrivals(code.encode(), 30)
            firsts.append((min(arrived) - sent) * 1000)
            lasts.append((max(arrived) - sent) * 1000)
            spreads.append((max(arrived) - min(arrived)) * 1000)
        return Fanout(n, connect_s, firsts, lasts, spreads)
    finally:
        clients.close()


def first_to_all(ctx, cable, clients, timeout, tries=10):
    """Scans until one reaches every client (ser2net opens the device only for its first
    client and drops what came before); returns when the last client got it."""
    for attempt in range(tries):
        code = ctx.codes.next()
        cable.scan(code)
        try:
            return max(clients.arrivals(code.encode(), timeout))
        except TimeoutError:
            if attempt == tries - 1:
                raise


def storm(ctx, cable, server):
    """STORM connections started at once. Accepted: the kernel's table shows the server's end
    of each established and none waiting in the backlog (under Wine, wineserver takes them
    from the kernel for the program). Served: from the start a scan is written
    every STORM_SCAN_EVERY_S; the first scan that every client receives, at its last client."""
    clients = TimedClients(server.port, 0, server.delimiter)
    scans = []
    try:
        started = time.time()
        socks, _ = connect_storm(server.port, server.count, timeout=STORM_SECONDS, hello=server.hello)
        for s in socks:
            clients.adopt(s)
        accepted = served = None
        oldest = 0
        deadline = time.monotonic() + STORM_SECONDS
        while (accepted is None or served is None) and time.monotonic() < deadline:
            at = time.time()
            if accepted is None and procs.server_ends(server.port) >= server.count + server.own \
                    and not procs.pending_accepts(server.port):
                accepted = at - started
            if served is None:
                code = ctx.codes.next()
                cable.scan(code)
                scans.append(code.encode())
                oldest, last = first_to_every_client(clients.seen(), scans, oldest)
                if last is not None:
                    served = last - started
            time.sleep(STORM_SCAN_EVERY_S)
        reached = max((sum(1 for seen in clients.seen() if code in seen) for code in scans), default=0)
        taken = procs.server_ends(server.port) - server.own
        note = "" if served is not None else "%d of %d served in %d s" % (reached, server.count, STORM_SECONDS)
        return AcceptStorm(server.count, accepted, served, note, taken)
    finally:
        clients.close()


def first_to_every_client(seen, scans, oldest):
    """(the first of `scans` from `oldest` on that may still reach every client, when it
    reached the last one or None). `seen`: per client {message: arrival}. A server passes
    scans on in order, so a client that has a later scan never gets an earlier one it lacks.
    Looks at each scan once it is decided, so the storm's own pace stays the same however
    many scans it wrote."""
    order = {code: i for i, code in enumerate(scans)}
    latest = [max((order.get(m, -1) for m in got), default=-1) for got in seen]
    while oldest < len(scans):
        code = scans[oldest]
        times = [got.get(code) for got in seen]
        if times and all(t is not None for t in times):
            return oldest, max(times)
        if not any(t is None and newest > oldest for t, newest in zip(times, latest)):
            return oldest, None
        oldest += 1
    return oldest, None
