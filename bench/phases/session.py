"""One set of three hosts per mode: idle CPU, latency one scan at a time (the references beside
the last mode), a burst in one write."""
import random
import time

import pacing
import procs
from clients import FloorForward, Ser2net, TimedClients, WineReceiver
from procs import log
from results import Burst, FloorBurst, IdleCpu, Latency, ReferenceLatency

IDLE_SECONDS = 60
# Scans one at a time, and the pause before each: in paced mode a random phase against the
# 500 ms cycles (so the pacing floor can be rebuilt), in fast mode a rest between scans.
LATENCY = {"paced": (80, (0.1, 1.3)), "fast": (300, (0.05, 0.4))}
LONG_EVERY = 10  # every tenth scan of the fast run carries a long barcode
LONG_LENGTH = 200
WARM_UP = 2  # the first scans have no known reader phase
# The paced burst drains at two barcodes a second: a smaller one says the same.
BURST = {"paced": 40, "fast": 1000}
# Forwarders beside the latency run: (column, variant, program, its option).
REFERENCES = [("ser2net", "latency", "ser2net", True),
              ("ser2net", "latency_nodelay", "ser2net", False),
              ("floor", "latency_byte", "floor", "byte"),
              ("floor", "latency_chunk", "floor", "chunk")]


def quick():
    global IDLE_SECONDS
    IDLE_SECONDS = 5
    LATENCY.update(paced=(10, LATENCY["paced"][1]), fast=(20, LATENCY["fast"][1]))
    BURST.update(paced=6, fast=20)


class Leg:
    """A twin pty forwarded by ser2net or floorfwd.exe to as many clients as the port server
    has: plain TCP clients, and for floorfwd.exe first one Wine receiver."""

    def __init__(self, ctx, column, variant, kind, option, beside):
        self.column, self.variant = column, variant
        self.result = ReferenceLatency(beside)
        self.receiver = None
        self.parts = []
        try:
            self.cable = procs.SerialCable(procs.COM[(variant, column)]).start()
            self.parts.append(self.cable)
            port = procs.free_tcp_port()
            if kind == "ser2net":
                self.parts.insert(0, Ser2net(self.cable.port_path, port, chardelay=option))
            else:
                forward = FloorForward(ctx.args.floor, port, procs.settings(self.cable.com),
                                       procs.HOSTS + 1, option)
                self.parts.insert(0, forward)
                self.receiver = WineReceiver(ctx.args.floor, port)
                self.parts.insert(0, self.receiver)
            self.clients = TimedClients(port, procs.HOSTS + 1 - (self.receiver is not None), b"\r")
            self.parts.insert(0, self.clients)
            if kind != "ser2net":
                forward.wait_line("READY")
            self.warm(ctx.codes)
        except Exception:
            self.close()
            raise

    def warm(self, codes):
        """ser2net opens the device only for its first client and drops what came before:
        scans until one reaches every client."""
        for attempt in range(10):
            code = codes.next()
            self.cable.scan(code)
            try:
                self.clients.arrivals(code.encode(), 5)
                return
            except TimeoutError:
                if attempt == 9:
                    raise

    def scan(self, code, counted, long_one):
        sent = self.cable.scan(code)
        arrived = self.clients.arrivals(code.encode(), 30)
        wine = self.receiver.arrival(code, 30) if self.receiver else None
        if counted:
            r = self.result
            (r.long if long_one else r.clients).extend((t - sent) * 1000.0 for t in arrived)
            if wine is not None:
                (r.wine_long if long_one else r.wine).append((wine - sent) * 1000.0)

    def burst(self, codes, count):
        """The same burst through floorfwd.exe: how fast Wine lets a program read the serial
        port this way and pass the lines on."""
        log("floor: burst of %d (%s)" % (count, self.variant))
        batch = codes.many(count)
        sent = time.time()
        self.cable.write(b"".join(c.encode() + b"\r" for c in batch))
        try:
            last = self.receiver.arrival(batch[-1], count * 0.1 + 60)
            self.clients.arrivals(batch[-1].encode(), 30)
        except TimeoutError:
            return None
        got = [m.decode() for m, _ in self.clients.received[0]]
        got = got[got.index(batch[0]):] if batch[0] in got else got
        return FloorBurst(count, last - sent, got[:count] == batch)

    def close(self):
        for part in self.parts:
            part.close() if isinstance(part, TimedClients) else part.stop()
        self.parts = []


def run(ctx, mode):
    tcp_port = procs.free_tcp_port()
    log("%s: main session (idle CPU, latency, burst)" % mode)
    with procs.SerialCable(procs.COM[("main", mode)]) as cable, \
            procs.HostGroup(ctx.args.host, mode, cable, tcp_port, ["holder", "other1", "other2"]) as group:
        probe = TimedClients(tcp_port, 1, b"\0")
        legs = []
        try:
            procs.wait_clients(tcp_port, procs.HOSTS + 1)
            group.warm(ctx.codes, probe)
            ctx.results.column(mode).idle = idle_cpu(mode, group.hosts)
            # The references run beside the last mode only: their figures are the same for
            # every mode, and alternating with the fast mode's scans is what counts.
            if mode == ctx.args.modes[-1] and ctx.args.reference == "ser2net":
                for column, variant, kind, option in REFERENCES:
                    if kind == "floor" and not ctx.args.floor:
                        continue
                    legs.append(Leg(ctx, column, variant, kind, option, mode))
            latency(ctx, mode, cable, group.hosts, probe, legs)
            for leg in legs:
                ctx.results.column(leg.column).references[leg.variant] = leg.result
            ctx.results.column(mode).burst = burst(ctx, mode, cable, group.hosts, probe)
            for leg in legs:
                if leg.receiver:
                    ctx.results.column("floor").bursts[leg.variant] = leg.burst(ctx.codes, BURST[mode])
        finally:
            for leg in legs:
                leg.close()
            probe.close()


def idle_cpu(mode, hosts):
    log("%s: idle CPU over %d s" % (mode, IDLE_SECONDS))
    server = procs.wineserver_pid()
    others = procs.wine_programs({h.unix_pid for h in hosts} | {server})
    pids = [h.unix_pid for h in hosts] + [server] + others
    a = procs.cpu_ms(pids)
    start = time.monotonic()
    time.sleep(IDLE_SECONDS)
    elapsed = time.monotonic() - start
    b = procs.cpu_ms(pids)

    def used(p):
        return b[p] - a[p] if a.get(p) is not None and b.get(p) is not None else float("nan")

    return IdleCpu(elapsed, used(hosts[0].unix_pid), [used(h.unix_pid) for h in hosts[1:]],
                   used(server), sum(used(p) for p in others), len(others))


def latency(ctx, mode, cable, hosts, probe, legs):
    """Scans one at a time. The reference legs (twin ptys forwarded by ser2net with its
    character delay and without, and by floorfwd.exe reading a byte per call and in chunks)
    get the same scans in turn, so all see the same load on the machine."""
    count, pause = LATENCY[mode]
    count = ctx.args.latency_scans or count
    log("%s: latency, %d scans one at a time%s" % (
        mode, count + WARM_UP, ", alternating with the references" if legs else ""))
    rng = random.Random(5)
    scans, broadcasts, lengths = [], [], []
    events = {h.name: [] for h in hosts}
    for i in range(count + WARM_UP):
        long_one = mode == "fast" and i % LONG_EVERY == LONG_EVERY - 1
        code = ctx.codes.next()
        if long_one:
            code = code + "L" * (LONG_LENGTH - len(code))
        time.sleep(rng.uniform(*pause))
        scans.append(cable.scan(code) * 1000.0)
        lengths.append(len(code))
        for h in hosts:
            events[h.name].append(float(h.wait_event(code, timeout=30).epoch_ms))
        broadcasts.append(probe.arrivals(code.encode(), 30)[0] * 1000.0)
        for leg in legs:
            time.sleep(rng.uniform(0.02, 0.1))
            leg.scan(code, i >= WARM_UP, long_one)

    def split(times):
        rows = list(zip(times, scans, lengths))[WARM_UP:]
        return ([t - s for t, s, n in rows if n < LONG_LENGTH], [t - s for t, s, n in rows if n >= LONG_LENGTH])

    r = Latency(count)
    r.holder, r.holder_long = split(events[hosts[0].name])
    for h in hosts[1:]:
        short, long_ = split(events[h.name])
        r.others += short
        r.others_long += long_
    r.probe, r.probe_long = split(broadcasts)
    # The client's part: the event in a host after the port server's write reached a plain
    # client (the probe is served after the three hosts).
    r.client_part = [e - b for h in hosts for e, b, n in
                     list(zip(events[h.name], broadcasts, lengths))[WARM_UP:] if n < LONG_LENGTH]
    if mode == "paced":
        for h in hosts:
            floors = pacing.scan_floors(scans, broadcasts, events[h.name])
            r.over_floor += [(e - s) - f.total for e, s, f in
                             list(zip(events[h.name], scans, floors))[WARM_UP:]]
    ctx.results.column(mode).latency = r


def burst(ctx, mode, cable, hosts, probe):
    """The hosts acknowledge each event at once; the probe (a plain TCP client of the port
    server, written last) tells the server's pace from the hosts'."""
    count = ctx.args.burst or BURST[mode] if mode == "fast" else BURST[mode]
    log("%s: burst of %d barcodes in one write" % (mode, count))
    codes = ctx.codes.many(count)
    before = {h.name: h.event_count() for h in hosts}
    sent = time.time()
    cable.write(b"".join(c.encode() + b"\r" for c in codes))
    try:
        server_drain = probe.arrivals(codes[-1].encode(), count * 0.6 + 60)[0] - sent
    except TimeoutError:
        server_drain = None
    rates, drains, lost, doubled, order = [], [], 0, 0, True
    for h in hosts:
        try:
            h.wait_event(codes[-1], timeout=count * 0.6 + 60, since=before[h.name])
        except procs.HostError:
            pass
        # Stragglers of a broken order would come after the last one: a short grace.
        time.sleep(0.5)
        got = h.events()[before[h.name]:]
        data = [e.data for e in got]
        lost += len(set(codes) - set(data))
        doubled += len(data) - len(set(data))
        order &= data == codes
        if data:
            drain = got[-1].epoch_ms / 1000.0 - sent
            drains.append(drain)
            rates.append(len(set(data) & set(codes)) / drain)
    return Burst(count, len(hosts), rates, drains, server_drain, lost, doubled, order)
