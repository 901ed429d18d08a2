#!/usr/bin/env python3
"""Morvik benchmarks: stand-in hosts under Wine, a simulated scanner on a socat pty pair,
plain TCP clients and ser2net as the reference. Every measure runs once per delivery mode
(paced: Morvik.cfg without the key; fast: FastDelivery=1 in every Morvik.cfg of that mode)
and the figures go side by side into one table. Asserts nothing.

    bench.py --host morvikhost.exe --dll Morvik.dll [--modes paced,fast] [--only PHASE,...]
             [--bulk N] [--json FILE]

Runs in the Wine prefix named by $WINEPREFIX (scripts/bench.sh makes one)."""
import argparse
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "reliability"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree

import reliability_support as rs  # noqa: E402
from reliability_support import ms  # noqa: E402
import pacing  # noqa: E402
from clients import FloorForward, Ser2net, TimedClients, WineReceiver  # noqa: E402
from table import Table, ms_text, pct  # noqa: E402

MODES = {"paced": {}, "fast": {"FastDelivery": 1}}
# Each phase of each mode has a serial cable of its own: a COM number per (phase, mode).
COM = {("main", "paced"): 50, ("fanout", "paced"): 51, ("done", "paced"): 52,
       ("takeover", "paced"): 53, ("main", "fast"): 60, ("fanout", "fast"): 61,
       ("done", "fast"): 62, ("takeover", "fast"): 63, ("ser2net", None): 70,
       ("floor", None): 74, ("memory", "paced"): 55, ("memory", "fast"): 65}
HOSTS = 3
IDLE_SECONDS = 60
# Scans one at a time, and the pause before each: in paced mode a random phase against the
# 500 ms cycles (so the pacing floor can be rebuilt), in fast mode a rest between scans.
LATENCY = {"paced": (80, (0.1, 1.3)), "fast": (300, (0.05, 0.4))}
LONG_EVERY = 10  # every tenth scan of the fast run carries a long barcode
LONG_LENGTH = 200
# The paced burst drains at two barcodes a second: a smaller one says the same.
BURST = {"paced": 40, "fast": 1000}
BULK = 100000
BULK_BLOCK = 1000
# The memory run is the last phase; it stops here if the barcodes are not through by then.
BULK_SECONDS = 540
CHECKPOINTS = (1000, 10000, 25000, 50000, 75000, 100000)
FANOUT = (16, 128)
FANOUT_REPEATS = 9
TAKEOVER_REPEATS = 5
DONE_REPEATS = 3
DONE_BURST = {"paced": 10, "fast": 200}
FUZZ_SECONDS = 60
# Forwarders beside the latency run: (table column, figure, COM, program, its option).
REFERENCES = [("ser2net", "latency", 70, "ser2net", True),
              ("ser2net", "latency_nodelay", 71, "ser2net", False),
              ("floor", "latency_byte", 72, "floor", "byte"),
              ("floor", "latency_chunk", 73, "floor", "chunk")]


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def code13(serial):
    """A 13-digit barcode, the length of an EAN-13, unique per serial number."""
    return "%013d" % serial


class Bench:
    def __init__(self, args):
        self.args = args
        self.modes = args.modes
        # results[mode or "ser2net"][measure]: raw figures, written to --json as they are.
        self.results = {m: {} for m in self.modes + ["ser2net", "floor"]}
        self.serial = 2000000000000  # barcodes never repeat within a run

    def next_code(self):
        self.serial += 1
        return code13(self.serial)

    # --- hosts ------------------------------------------------------------------------------

    def host(self, mode, tcp_port, sections, name, *options):
        return ms.Host(self.args.host, tcp_port, sections, options or ("--seconds", "86400"),
                       name=name, kesto=MODES[mode])

    def start_hosts(self, mode, cable, tcp_port, count, names=None):
        """count hosts; the first holds the port server. All connected when it returns."""
        names = names or ["host%d" % (n + 1) for n in range(count)]
        hosts = []
        sections = {1: rs.settings(cable.com)}
        try:
            for i in range(count):
                h = self.host(mode, tcp_port, sections, names[i])
                hosts.append(h)
                h.wait_ready()
                if i == 0:
                    ms.wait_server([h], cable)
                    ms.wait_listener(tcp_port)
                    ms.wait_clients(tcp_port, 1)
            ms.wait_clients(tcp_port, count)
        except Exception:
            for h in hosts:
                h.close()
            raise
        return hosts

    def warm(self, cable, hosts, probe=None, count=3):
        for _ in range(count):
            code = self.next_code()
            cable.scan(code)
            for h in hosts:
                h.wait_event(code, timeout=30)
            if probe:
                probe.arrivals(code.encode(), 30)

    # --- idle CPU, latency, burst, memory: one set of hosts per mode ---------------------------

    def main_session(self, mode):
        tcp_port = ms.free_tcp_port()
        log("%s: main session (idle CPU, latency, burst)" % mode)
        with ms.SerialCable(COM[("main", mode)]) as cable:
            hosts = self.start_hosts(mode, cable, tcp_port, HOSTS, ["holder", "other1", "other2"])
            probe = None
            legs = []
            try:
                probe = TimedClients(tcp_port, 1, b"\0")
                ms.wait_clients(tcp_port, HOSTS + 1)
                self.warm(cable, hosts, probe)
                self.idle_cpu(mode, hosts)
                # The references run beside the last mode only: their figures are the same
                # for every mode, and alternating with the fast mode's scans is what counts.
                if mode == self.modes[-1] and self.args.reference == "ser2net":
                    for spec in REFERENCES:
                        if spec[3] == "floor" and not self.args.floor:
                            continue
                        legs.append(self.reference_leg(*spec))
                self.latency(mode, cable, hosts, probe, legs)
                self.burst(mode, cable, hosts)
                for leg in legs:
                    if "receiver" in leg:
                        self.burst_floor(leg, BURST[mode])
            finally:
                for leg in legs:
                    self.end_leg(leg)
                if probe:
                    probe.close()
                for h in hosts:
                    h.close()

    def memory(self, mode):
        """Fresh hosts, many barcodes, the processes' figures at checkpoints."""
        tcp_port = ms.free_tcp_port()
        log("%s: memory session" % mode)
        with ms.SerialCable(COM[("memory", mode)]) as cable:
            hosts = self.start_hosts(mode, cable, tcp_port, HOSTS, ["holder", "other1", "other2"])
            try:
                self.warm(cable, hosts)
                self.bulk(mode, cable, hosts, self.args.bulk, self.args.bulk_seconds)
            finally:
                for h in hosts:
                    h.close()

    def wine_processes(self, exclude):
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

    def idle_cpu(self, mode, hosts):
        log("%s: idle CPU over %d s" % (mode, IDLE_SECONDS))
        server = rs.wineserver_pid()
        others = self.wine_processes({h.unix_pid for h in hosts} | {server})
        pids = [h.unix_pid for h in hosts] + [server] + others

        def cpu():
            out = {}
            for p in pids:
                try:
                    out[p] = rs.cpu_seconds(p)
                except OSError:
                    out[p] = None
            return out

        a = cpu()
        start = time.monotonic()
        time.sleep(IDLE_SECONDS)
        elapsed = time.monotonic() - start
        b = cpu()

        def used(p):
            return (b[p] - a[p]) * 1000.0 if a.get(p) is not None and b.get(p) is not None else float("nan")

        self.results[mode]["idle"] = {
            "seconds": elapsed, "holder": used(hosts[0].unix_pid),
            "others": [used(h.unix_pid) for h in hosts[1:]], "wineserver": used(server),
            "services": sum(used(p) for p in others), "service_count": len(others)}

    def reference_leg(self, column, key, com, kind, option):
        """A twin pty forwarded by ser2net or floorfwd.exe to as many clients as the port
        server has: plain TCP clients, and for floorfwd.exe first one Wine receiver."""
        leg = {"column": column, "key": key, "short": [], "long": [], "wine": [], "wine_long": [],
               "parts": []}
        try:
            leg["cable"] = cable = ms.SerialCable(com).start()
            leg["parts"].append(cable)
            port = ms.free_tcp_port()
            if kind == "ser2net":
                leg["parts"].insert(0, Ser2net(cable.port_path, port, chardelay=option))
            else:
                forward = FloorForward(self.args.floor, port, rs.settings(com), HOSTS + 1, option)
                leg["parts"].insert(0, forward)
                leg["receiver"] = WineReceiver(self.args.floor, port)
                leg["parts"].insert(0, leg["receiver"])
            leg["clients"] = TimedClients(port, HOSTS + 1 - ("receiver" in leg), b"\r")
            leg["parts"].insert(0, leg["clients"])
            if kind != "ser2net":
                forward.wait_line("READY")
            self.warm_ser2net(cable, leg["clients"])
        except Exception:
            self.end_leg(leg)
            raise
        return leg

    @staticmethod
    def end_leg(leg):
        for part in leg["parts"]:
            if isinstance(part, TimedClients):
                part.close()
            else:
                part.stop()
        leg["parts"] = []

    def latency(self, mode, cable, hosts, probe, legs):
        """Scans one at a time. The reference legs (twin ptys forwarded by ser2net as
        configured by default and with its character delay off, and by floorfwd.exe reading
        a byte per call and in chunks) get the same scans in turn, so all see the same load
        on the machine."""
        count, pause = LATENCY[mode]
        count = self.args.latency_scans or count
        for leg in legs:
            for k in ("short", "long", "wine", "wine_long"):
                leg[k] = []
        log("%s: latency, %d scans one at a time%s" % (
            mode, count + 2, ", alternating with the references" if legs else ""))
        rng = random.Random(5)
        scans, broadcasts, events = [], [], {h.name: [] for h in hosts}
        lengths = []
        for i in range(count + 2):  # the first two have no known reader phase
            long_one = mode == "fast" and i % LONG_EVERY == LONG_EVERY - 1
            code = self.next_code()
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
                sent = leg["cable"].scan(code)
                arrived = leg["clients"].arrivals(code.encode(), 30)
                wine = leg["receiver"].arrival(code, 30) if "receiver" in leg else None
                if i >= 2:
                    suffix = "_long" if long_one else ""
                    leg["long" if long_one else "short"] += [(t - sent) * 1000.0 for t in arrived]
                    if wine is not None:
                        leg["wine" + suffix].append((wine - sent) * 1000.0)
        for leg in legs:
            self.results.setdefault(leg["column"], {})[leg["key"]] = {
                "clients": leg["short"], "long": leg["long"], "wine": leg["wine"],
                "wine_long": leg["wine_long"], "beside": mode}

        def split(times):
            short = [t - s for t, s, n in zip(times[2:], scans[2:], lengths[2:]) if n < LONG_LENGTH]
            long_ = [t - s for t, s, n in zip(times[2:], scans[2:], lengths[2:]) if n >= LONG_LENGTH]
            return short, long_

        r = {"scans": count, "pause": pause}
        r["holder"], r["holder_long"] = split(events[hosts[0].name])
        r["others"], r["others_long"] = [], []
        for h in hosts[1:]:
            s, l = split(events[h.name])
            r["others"] += s
            r["others_long"] += l
        r["probe"], r["probe_long"] = split(broadcasts)
        # The client's part: the event in a host after the port server's write reached a
        # plain client (the probe is served after the three hosts).
        r["client_part"] = [e - b for h in hosts for e, b, n in
                            zip(events[h.name][2:], broadcasts[2:], lengths[2:]) if n < LONG_LENGTH]
        if mode == "paced":
            added = []
            for h in hosts:
                floors, _, _ = pacing.scan_floors(scans, broadcasts, events[h.name])
                added += [(e - s) - f.total for e, s, f in zip(events[h.name][2:], scans[2:], floors[2:])]
            r["added"] = added
        self.results[mode]["latency"] = r

    def warm_ser2net(self, cable, clients):
        """ser2net opens the device only for its first client and drops what came before:
        scans until one reaches every client."""
        for attempt in range(10):
            code = self.next_code()
            cable.scan(code)
            try:
                clients.arrivals(code.encode(), 5)
                return
            except TimeoutError:
                if attempt == 9:
                    raise

    def burst(self, mode, cable, hosts):
        count = BURST[mode]
        log("%s: burst of %d barcodes in one write" % (mode, count))
        codes = [self.next_code() for _ in range(count)]
        before = {h.name: h.event_count() for h in hosts}
        sent = time.time()
        cable.write(b"".join(c.encode() + b"\r" for c in codes))
        rates, drains, lost, doubled, order = [], [], 0, 0, True
        for h in hosts:
            try:
                h.wait_event(codes[-1], timeout=count * 0.6 + 60, since=before[h.name])
            except ms.HostError:
                pass
            # Stragglers of a broken order would come after the last one: a short grace.
            time.sleep(0.5)
            got = [e for e in h.events()[before[h.name]:]]
            data = [e.data for e in got]
            lost += len(set(codes) - set(data))
            doubled += len(data) - len(set(data))
            order &= data == codes
            if data:
                drain = got[-1].epoch_ms / 1000.0 - sent
                drains.append(drain)
                rates.append(len(set(data) & set(codes)) / drain)
        self.results[mode]["burst"] = {"count": count, "hosts": len(hosts), "rates": rates,
                                       "drains": drains, "lost": lost, "doubled": doubled,
                                       "order": order}

    def burst_floor(self, leg, count):
        """The same burst through floorfwd.exe: how fast Wine lets a program read the serial
        port this way and pass the lines on."""
        log("floor: burst of %d (%s)" % (count, leg["key"]))
        codes = [self.next_code() for _ in range(count)]
        sent = time.time()
        leg["cable"].write(b"".join(c.encode() + b"\r" for c in codes))
        try:
            last = leg["receiver"].arrival(codes[-1], count * 0.1 + 60)
            leg["clients"].arrivals(codes[-1].encode(), 30)
        except TimeoutError:
            return
        got = [m.decode() for m, _ in leg["clients"].received[0]]
        got = got[got.index(codes[0]):] if codes[0] in got else got
        self.results["floor"].setdefault("burst", {})[leg["key"]] = {
            "count": count, "seconds": last - sent, "rate": count / (last - sent),
            "in_order": got[:count] == codes}

    def bulk(self, mode, cable, hosts, count, seconds):
        """count barcodes in blocks of BULK_BLOCK, each written when every host has had the
        previous one, until `seconds` have passed; the processes' figures at the checkpoints.
        Each host's events are followed by line number, so a long run costs this script little
        CPU."""
        log("%s: %d barcodes for the memory figures" % (mode, count))
        server = rs.wineserver_pid()

        def snap():
            out = {h.name: rs.snapshot(h.unix_pid) for h in hosts}
            if server:
                out["wineserver"] = rs.snapshot(server)
            return out

        checkpoints = [(0, snap())]
        wanted = [c for c in CHECKPOINTS if c < count] + [count]
        cursors = {h.name: len(h.lines()) for h in hosts}
        delivered = 0
        faults = []
        started = time.time()
        while delivered < count and not faults and time.time() - started < seconds:
            n = min(BULK_BLOCK, count - delivered)
            codes = [self.next_code() for _ in range(n)]
            cable.write(b"".join(c.encode() + b"\r" for c in codes))
            for h in hosts:
                texts = []
                deadline = time.monotonic() + n * 0.6 + 60
                try:
                    while len(texts) < n:
                        number, fields = h.wait_line("EVENT", max(0.1, deadline - time.monotonic()),
                                                     after=cursors[h.name])
                        cursors[h.name] = number + 1
                        texts.append(ms.field_text(fields[5]))
                except ms.HostError:
                    pass
                if texts != codes:
                    wanted_codes = set(codes)
                    faults.append("%s: block at %d: %d of %d events, %d missing, %s" % (
                        h.name, delivered, len(texts), n, len(wanted_codes - set(texts)),
                        "order kept" if [t for t in texts if t in wanted_codes] == codes[:len(texts)]
                        else "order broken"))
            delivered += n
            if delivered >= wanted[0] or time.time() - started >= seconds:
                checkpoints.append((delivered, snap()))
                wanted.pop(0)
                log("%s: %d delivered, %.0f s" % (mode, delivered, time.time() - started))
        elapsed = time.time() - started
        self.results[mode]["bulk"] = {"count": delivered, "wanted": count, "seconds": elapsed,
                                      "faults": faults, "checkpoints": checkpoints}

    # --- fan-out ---------------------------------------------------------------------------

    def fanout(self, mode):
        rng = random.Random(9)
        tcp_port = ms.free_tcp_port()
        log("%s: fan-out through the port server to %s clients" % (mode, FANOUT))
        with ms.SerialCable(COM[("fanout", mode)]) as cable:
            holder = self.start_hosts(mode, cable, tcp_port, 1, ["holder"])[0]
            clients = None
            try:
                clients = TimedClients(tcp_port, 0, b"\0")
                self.results[mode]["fanout"] = self.fanout_runs(cable, clients, tcp_port, rng, 1)
            finally:
                if clients:
                    clients.close()
                holder.close()

    def fanout_ser2net(self):
        rng = random.Random(9)
        log("ser2net: fan-out to %s clients" % (FANOUT,))
        with ms.SerialCable(COM[("ser2net", None)]) as cable:
            s2n = Ser2net(cable.port_path, ms.free_tcp_port(), max_connections=max(FANOUT) + 8)
            clients = None
            try:
                clients = TimedClients(s2n.port, 0, b"\r")
                self.results["ser2net"]["fanout"] = self.fanout_runs(cable, clients, s2n.port, rng, 0)
            finally:
                if clients:
                    clients.close()
                s2n.stop()

    def fanout_floor(self):
        """floorfwd.exe (chunk reads) to the largest number of clients: what a bare send()
        loop under Wine costs."""
        rng = random.Random(9)
        n = max(FANOUT)
        log("floor: fan-out to %d clients" % n)
        com = COM[("floor", None)]
        with ms.SerialCable(com) as cable:
            port = ms.free_tcp_port()
            forward = FloorForward(self.args.floor, port, rs.settings(com), n, "chunk")
            clients = None
            try:
                clients = TimedClients(port, 0, b"\r")
                self.results["floor"]["fanout"] = self.fanout_runs(cable, clients, port, rng, 0, (n,))
            finally:
                if clients:
                    clients.close()
                forward.stop()

    def fanout_runs(self, cable, clients, port, rng, own, sizes=None):
        """own: connections of the server that are not these clients (its host's client)."""
        out = {}
        for n in sizes or FANOUT:
            added = time.monotonic()
            while len(clients.socks) < n:
                clients.add(port)
                if len(clients.socks) % 16 == 0:
                    ms.wait_clients(port, len(clients.socks) + own, timeout=120)
            ms.wait_clients(port, n + own, timeout=120)
            connect_s = time.monotonic() - added
            for attempt in range(10):
                code = self.next_code()
                cable.scan(code)
                try:
                    clients.arrivals(code.encode(), 5)
                    break
                except TimeoutError:
                    if attempt == 9:
                        raise
            firsts, lasts, spreads = [], [], []
            for i in range(FANOUT_REPEATS):
                time.sleep(rng.uniform(0.1, 0.9))
                code = self.next_code()
                sent = cable.scan(code)
                arrived = clients.arrivals(code.encode(), 30)
                firsts.append((min(arrived) - sent) * 1000)
                lasts.append((max(arrived) - sent) * 1000)
                spreads.append((max(arrived) - min(arrived)) * 1000)
            out[n] = {"first": firsts, "last": lasts, "spread": spreads, "connect_s": connect_s}
        return out

    # --- takeover ----------------------------------------------------------------------------

    def takeover(self, mode):
        """SIGKILL to the holder. A tight poll of the kernel's TCP table gives the moment the
        new server listens and the moment every survivor is connected and accepted; a scan
        is written the moment the new server listens (the earliest barcode it can read) and
        another once every survivor is connected."""
        log("%s: takeover after SIGKILL of the holder, %d times" % (mode, TAKEOVER_REPEATS))
        tcp_port = ms.free_tcp_port()
        com = COM[("takeover", mode)]
        rows = []
        with ms.SerialCable(com) as cable:
            hosts = self.start_hosts(mode, cable, tcp_port, HOSTS)
            spare = HOSTS
            try:
                for i in range(TAKEOVER_REPEATS):
                    self.warm(cable, hosts, count=1)
                    holder = ms.find_server(hosts, cable)
                    survivors = [h for h in hosts if h is not holder]
                    before = {h.name: h.event_count() for h in survivors}
                    old = ms.listening_sockets(tcp_port)
                    killed = time.time()
                    holder.kill()
                    listening = opened = connected = None
                    early, late = self.next_code(), self.next_code()
                    deadline = time.monotonic() + 30
                    while (connected is None or opened is None) and time.monotonic() < deadline:
                        now = time.time()
                        if listening is None and ms.listening_sockets(tcp_port) - old:
                            listening = now
                        if listening is not None and opened is None and cable.holders():
                            # The first barcode the new server can read.
                            opened = time.time()
                            cable.scan(early)
                        if listening is not None and connected is None \
                                and ms.client_connections(tcp_port) >= len(survivors) \
                                and not ms.pending_accepts(tcp_port):
                            connected = now
                        time.sleep(0.002)
                    if connected is None or opened is None:
                        raise ms.HostError("no new server with its serial port and every survivor "
                                           "connected 30 s after the kill")
                    cable.scan(late)
                    got, missed = [], 0
                    for h in survivors:
                        firsts = []
                        for code in (early, late):
                            try:
                                firsts.append(h.wait_event(code, timeout=10, since=before[h.name]).epoch_ms / 1000.0)
                            except ms.HostError:
                                missed += code == early
                        if firsts:
                            got.append(min(firsts))
                    holder_new = ms.find_server(survivors, cable)
                    rows.append({"listen": (listening - killed) * 1000,
                                 "open": (opened - killed) * 1000,
                                 "connected": (connected - killed) * 1000,
                                 "window": max(0.0, connected - opened) * 1000,
                                 "first": (min(got) - killed) * 1000 if got else None,
                                 "last": (max(got) - killed) * 1000 if len(got) == len(survivors) else None,
                                 "missed_early": missed, "survivors": len(survivors),
                                 "new_holder": holder_new.name if holder_new else None})
                    holder.close()
                    hosts = survivors
                    spare += 1
                    h = self.host(mode, tcp_port, {1: rs.settings(com)}, "host%d" % spare)
                    hosts.append(h)
                    h.wait_ready()
                    ms.wait_clients(tcp_port, HOSTS)
            finally:
                for h in hosts:
                    h.close()
        self.results[mode]["takeover"] = rows

    # --- Done in each state --------------------------------------------------------------------

    def done_times(self, mode):
        log("%s: Done in each state, %d times each" % (mode, DONE_REPEATS))
        results = {}

        def done_ms(h):
            h.interrupt()
            h.wait_exit(timeout=60)
            fields = h.done()
            if not fields or fields[4] != "0x00000000":
                raise RuntimeError("%s: no clean DONE: %s" % (h.name, fields))
            return int(fields[3])

        # Idle: nothing listens on the port and no serial port is configured.
        idle_port = ms.free_tcp_port()
        results["idle"] = []
        for i in range(DONE_REPEATS):
            with self.host(mode, idle_port, {}, "idle") as h:
                h.wait_ready()
                time.sleep(1.2)  # a few connection attempts, the threads in their rhythm
                results["idle"].append(done_ms(h))

        tcp_port = ms.free_tcp_port()
        with ms.SerialCable(COM[("done", mode)]) as cable:
            server = self.start_hosts(mode, cable, tcp_port, 1, ["server"])[0]
            try:
                for state, options, burst in (("connected", (), 0),
                                              ("unacknowledged", ("--no-continue",), 0),
                                              ("burst arriving", (), DONE_BURST[mode])):
                    results[state] = []
                    for i in range(DONE_REPEATS):
                        with self.host(mode, tcp_port, {}, "victim", "--seconds", "86400", *options) as h:
                            h.wait_ready()
                            ms.wait_clients(tcp_port, 2)
                            codes = [self.next_code() for _ in range(max(1, burst))]
                            cable.write(b"".join(c.encode() + b"\r" for c in codes))
                            if "--no-continue" in options:
                                # Its first event, whichever: a server in its first seconds
                                # also replays what it sent before this host came.
                                h.wait_line("EVENT", timeout=30)
                            else:
                                h.wait_event(codes[0], timeout=30)
                            results[state].append(done_ms(h))
                            server.wait_event(codes[-1], timeout=burst * 0.6 + 30)
                            rs.wait_until(lambda: ms.client_connections(tcp_port) == 1, 30,
                                          "the victim's connection closed")
            finally:
                server.close()

            state = "holding the server"
            results[state] = []
            for i in range(DONE_REPEATS):
                pair = self.start_hosts(mode, cable, tcp_port, 2, ["holder", "other"])
                try:
                    self.warm(cable, pair, count=1)
                    results[state].append(done_ms(pair[0]))
                finally:
                    for h in pair:
                        h.close()
                rs.wait_until(lambda: not ms.listening_sockets(tcp_port), 30, "the port freed")
        self.results[mode]["done"] = results

    # --- fuzz (only on request) ------------------------------------------------------------------

    def fuzz(self):
        script = os.path.join(ROOT, "tests", "fuzz", "run_fuzz.sh")
        log("fuzz, %d s per parser" % FUZZ_SECONDS)
        r = subprocess.run(["bash", script, str(FUZZ_SECONDS)], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, cwd=ROOT)
        lines = [l for l in (r.stdout + r.stderr).splitlines()
                 if l.startswith("run_fuzz:") and ("clean" in l or "FAIL" in l or "fail" in l)]
        self.results["fuzz"] = {"lines": lines, "status": r.returncode}


# --- the table ---------------------------------------------------------------------------------

def fmt_ms(values, digits=1):
    return ms_text(values, digits) if values else "-"


def median_max(values, unit="ms", digits=0):
    if not values:
        return "-"
    f = "%%.%df" % digits
    return (f + " / " + f + " %s") % (statistics.median(values), max(values), unit)


def build_table(results, modes, failures):
    t = Table()
    get = lambda who, *keys: _dig(results.get(who, {}), keys)  # noqa: E731
    fast = "fast" in modes

    # Latency
    lat_note = t.note(
        "Latency: the scan time is taken just before the barcode and its CR are written to the "
        "scanner end of a socat pty pair; a pty has no baud rate, so no serial wire time is in "
        "any figure (a 13-character barcode at 9600 baud would add 14 ms on a real line). "
        "EVENT = the host's IAsyncEvent::ExternalEvent, stamped by morvikhost with "
        "GetSystemTimeAsFileTime in whole ms (on average 0.5 ms early). TCP client = a Python "
        "socket on the Linux side, stamped by the kernel on receipt (SO_TIMESTAMPNS). ser2net "
        "4.3.11 forwards a twin pty (socat, the same options, 115200 8N1) to as many clients as "
        "the port server has (3 hosts + 1 probe); its scans alternate one by one with the last "
        "mode's, so both run under the same load (one pty cannot be read by two programs at "
        "once). ser2net as configured by default waits 2 characters' time, at least 1 ms, "
        "after each byte before it sends (chardelay); a second instance runs with it off. "
        "p99 is the nearest rank.")
    floor_note = t.note(
        "Wine floor: floorfwd.exe (bench/floor), a minimal forwarder under Wine on a third and "
        "fourth twin pty: it reads the COM port with overlapped ReadFile, one byte per call "
        "with the port server's time-outs ('byte', sends each line at its CR) or all that "
        "comes until 1 ms passes without a byte ('chunk', sends at once), and writes to its clients with send(); its first "
        "client is a Wine process too, stamping each message with "
        "GetSystemTimePreciseAsFileTime when recv returned. What Wine alone costs, with no "
        "queue, thread hand-over or COM call in the way.")
    title = "Latency, one scan at a time, 13-character barcodes: p50 / p99 / max %s %s" % (lat_note, floor_note)
    t.section(title)
    counts = {m: get(m, "latency", "scans") for m in modes}
    cells = {m: str(counts[m]) for m in modes if counts[m]}
    for col, key in (("ser2net", "latency"), ("floor", "latency_byte")):
        if get(col, key, "clients"):
            cells[col] = "%d, beside %s" % (len(get(col, key, "clients")) // (HOSTS + 1 - (col == "floor")),
                                             get(col, key, "beside"))
    t.add("scans (after 2 warm-up scans)", cells)
    s2n = get("ser2net", "latency", "clients") or []
    for role, key in (("holder", "holder"), ("other hosts", "others")):
        cells = {m: fmt_ms(get(m, "latency", key)) for m in modes}
        if role == "holder" and get("floor", "latency_byte", "wine"):
            cells["floor"] = fmt_ms(get("floor", "latency_byte", "wine"))
        verdict = None
        if fast and get("fast", "latency", key):
            v = get("fast", "latency", key)
            verdict = pct(v, 50) <= 30 and pct(v, 99) <= 100
            if s2n:
                verdict = verdict and pct(v, 50) <= 1.5 * pct(s2n, 50) and pct(v, 99) <= 1.5 * pct(s2n, 99)
        t.add("scan -> EVENT, %s (floor: Wine client)" % role if role == "holder" else
              "scan -> EVENT, %s" % role, cells, "<= 30 / <= 100 ms; <= 1.5 x ser2net", verdict)
    t.add("scan -> TCP client (floor: byte reads)",
          dict({m: fmt_ms(get(m, "latency", "probe")) for m in modes}, ser2net=fmt_ms(s2n),
               floor=fmt_ms(get("floor", "latency_byte", "clients"))), "reference: ser2net")
    t.add("scan -> TCP client, ser2net chardelay off; floor chunks",
          {"ser2net": fmt_ms(get("ser2net", "latency_nodelay", "clients")),
           "floor": fmt_ms(get("floor", "latency_chunk", "clients"))}, "")
    if get("floor", "latency_chunk", "wine"):
        t.add("scan -> Wine client, floor chunks", {"floor": fmt_ms(get("floor", "latency_chunk", "wine"))}, "")
    if fast and s2n and get("fast", "latency", "holder"):
        cells = {}
        for key, label in (("holder", "holder"), ("others", "others"), ("probe", "TCP client")):
            v = get("fast", "latency", key)
            if v:
                cells[label] = "%.1f / %.1f" % (pct(v, 50) / pct(s2n, 50), pct(v, 99) / pct(s2n, 99))
        t.add("fast / ser2net, p50 / p99", {"fast": "; ".join("%s %s" % kv for kv in cells.items())},
              "<= 1.5", None)
    t.add("EVENT - the port server's TCP client (written last)",
          {m: fmt_ms(get(m, "latency", "client_part")) for m in modes}, "the hosts' part")
    if get("fast", "latency", "probe_long"):
        long_cells = {}
        for who, short, long_ in (
                ("fast", get("fast", "latency", "probe"), get("fast", "latency", "probe_long")),
                ("ser2net", s2n, get("ser2net", "latency", "long")),
                ("floor", get("floor", "latency_byte", "clients"), get("floor", "latency_byte", "long"))):
            if short and long_:
                extra = statistics.median(long_) - statistics.median(short)
                long_cells[who] = "%.1f ms; %.0f us/char" % (
                    statistics.median(long_), extra * 1000.0 / (LONG_LENGTH - 13))
        t.add("%d-char barcode -> TCP client, median; per extra char" % LONG_LENGTH, long_cells,
              "what reading costs")
    if get("paced", "latency", "added"):
        added = get("paced", "latency", "added")
        pace_note = t.note(
            "Paced mode: the floor of each scan is rebuilt from the run (bench/pacing.py): the "
            "serial reader's 700 ms read time-out and 500 ms sleep, the broadcaster's and each "
            "send thread's 500 ms steps, their phase taken from their own deliveries. Added = "
            "measured - floor, per scan; the system's own work delays a scan only when it makes "
            "it miss a step, and then by a whole period, so the mean is the expected cost.")
        t.add("measured - pacing floor, mean / p50 %s" % pace_note,
              {"paced": "%.1f / %.1f ms" % (statistics.mean(added), pct(added, 50))}, "")

    # Burst
    t.section("Burst: N barcodes in one write, 3 hosts acknowledging at once (each Continue at once)")
    cells_n, cells_rate, cells_ok, cells_drain = {}, {}, {}, {}
    verdict = None
    for m in modes:
        b = get(m, "burst")
        if not b:
            continue
        cells_n[m] = str(b["count"])
        if b["rates"]:
            cells_rate[m] = "%.0f (min %.0f)" % (statistics.median(b["rates"]), min(b["rates"]))
            cells_drain[m] = "%.2f s" % max(b["drains"])
        cells_ok[m] = "%d / %d / %s" % (b["lost"], b["doubled"], "kept" if b["order"] else "BROKEN")
        if m == "fast":
            verdict = bool(b["rates"]) and min(b["rates"]) >= 200 and not b["lost"] and not b["doubled"] and b["order"]
    t.add("barcodes in the burst", cells_n, "1,000 (paced: smaller, 2/s)")
    t.add("barcodes/s per host: median (min)", cells_rate, ">= 200", verdict)
    t.add("write -> last host's last EVENT", cells_drain, "")
    t.add("lost / doubled / order", cells_ok, "0 / 0 / kept")
    fb = get("floor", "burst")
    if fb:
        t.add("floor: byte reads; chunks (to its Wine client), barcodes/s", {"floor": "; ".join(
            "%.0f%s" % (fb[k]["rate"], "" if fb[k]["in_order"] else " BROKEN")
            for k in ("latency_byte", "latency_chunk") if k in fb)}, "what Wine allows")

    # Fan-out
    fan_note = t.note(
        "Fan-out: the clients are Python sockets on the Linux side, stamped by the kernel on "
        "receipt. The port server also serves its own host's client (first in its list). "
        "Median (max) of %d scans per size." % FANOUT_REPEATS)
    t.section("Fan-out: one barcode to N plain TCP clients %s" % fan_note)
    for n in FANOUT:
        spread, lat, conn = {}, {}, {}
        for who in modes + ["ser2net", "floor"]:
            f = get(who, "fanout", n)
            if not f:
                continue
            spread[who] = "%.2f (%.2f) ms" % (statistics.median(f["spread"]), max(f["spread"]))
            lat[who] = "%.1f / %.1f ms" % (statistics.median(f["first"]), statistics.median(f["last"]))
            conn[who] = "%.1f s" % f["connect_s"]
        verdict = None
        f = get("fast", "fanout", n)
        if f and n == max(FANOUT):
            verdict = statistics.median(f["spread"]) <= 10
        t.add("%d clients: first -> last client" % n, spread, "<= 10 ms" if n == max(FANOUT) else "", verdict)
        t.add("%d clients: scan -> first / last client" % n, lat, "")
        t.add("%d clients: time to connect them all" % n, conn, "")

    # Takeover
    take_note = t.note(
        "Takeover: SIGKILL to the process holding the port server, %d times, 3 hosts (a new "
        "one replaces the killed one each time). The kernel's TCP table is polled every 2 ms, "
        "the holders of the pty between its polls (~10 ms a look): 'listens' is the first new "
        "listening socket, 'has the serial port' the first look that finds the pty open in a "
        "survivor, 'connected' the moment every survivor is connected and accepted. 'window' "
        "runs from the serial port to 'connected' (0 when they connected first): a barcode "
        "the new server reads in it is broadcast before a survivor is registered. A scan is "
        "written the moment the serial port is seen open, another once every survivor is "
        "connected; 'next scan delivered' is the first of them in each survivor, 'lost' "
        "counts survivors that never got the first one." % TAKEOVER_REPEATS)
    t.section("Takeover after SIGKILL of the holder: median / max %s" % take_note)
    rows_by = {m: get(m, "takeover") for m in modes}
    cells = {k: {} for k in ("listen", "open", "connected", "window", "first", "last", "missed")}
    verdicts = {}
    for m, rows in rows_by.items():
        if not rows:
            continue
        for k in ("listen", "open", "connected", "window", "first", "last"):
            values = [r[k] for r in rows if r[k] is not None]
            cells[k][m] = median_max(values) + ("" if len(values) == len(rows) else " (%d lost)" % (len(rows) - len(values)))
        missed = sum(r["missed_early"] for r in rows)
        cells["missed"][m] = "%d of %d" % (missed, sum(r["survivors"] for r in rows))
        if m == "fast":
            lasts = [r["last"] for r in rows]
            verdicts["last"] = all(v is not None and v <= 1000 for v in lasts)
            verdicts["window"] = all(r["window"] <= 100 for r in rows)
    t.add("kill -> new server listens", cells["listen"], "")
    t.add("kill -> new server has the serial port", cells["open"], "")
    t.add("kill -> every survivor connected", cells["connected"], "")
    t.add("window: serial port -> every survivor connected", cells["window"], "<= 100 ms", verdicts.get("window"))
    t.add("kill -> next scan delivered, first survivor", cells["first"], "")
    t.add("kill -> next scan delivered, last survivor", cells["last"], "<= 1,000 ms", verdicts.get("last"))
    t.add("scan at the serial port's opening lost for a survivor", cells["missed"], "0")

    # Idle CPU
    idle_note = t.note(
        "Idle CPU: utime + stime from /proc over %d s, 3 hosts connected, no scans, each mode "
        "alone in the prefix; clock ticks of 10 ms. wineserver serves every wait and timer of "
        "the Wine processes, so a thread that polls shows up there too." % IDLE_SECONDS)
    t.section("Idle CPU over %d s %s" % (IDLE_SECONDS, idle_note))
    cells = {k: {} for k in ("holder", "others", "wineserver", "total")}
    for m in modes:
        i = get(m, "idle")
        if not i:
            continue
        cells["holder"][m] = "%.0f ms" % i["holder"]
        cells["others"][m] = " + ".join("%.0f" % v for v in i["others"]) + " ms"
        cells["wineserver"][m] = "%.0f ms" % i["wineserver"]
        cells["total"][m] = "%.0f ms = %.2f %% of a core" % (
            _idle_total(i), _idle_total(i) / i["seconds"] / 10.0)
    verdict = None
    if get("fast", "idle") and get("paced", "idle"):
        verdict = _idle_total(get("fast", "idle")) <= _idle_total(get("paced", "idle"))
    t.add("holder (Wine process)", cells["holder"], "")
    t.add("other hosts", cells["others"], "")
    t.add("the prefix's wineserver", cells["wineserver"], "")
    t.add("hosts + wineserver", cells["total"], "<= paced", verdict)

    # Memory
    bulk = get("fast", "bulk")
    if bulk:
        mem_note = t.note(
            "Memory and handles: Wine 8 answers GetProcessHandleCount with 0, so the open file "
            "descriptors and threads of each Wine process (and of wineserver, which keeps the "
            "sockets) stand in for handles. Private bytes: RssAnon. Written in blocks of %d, "
            "each when every host had the last one. Growth counted from the 1,000th barcode "
            "on (first use fills caches and the heap)." % BULK_BLOCK)
        capped = "" if bulk["count"] >= bulk["wanted"] else " (of %s: stopped after %.0f s)" % (
            "{:,}".format(bulk["wanted"]), bulk["seconds"])
        t.section("Memory and handles over %s barcodes%s, fast mode, 3 fresh hosts %s" % (
            "{:,}".format(bulk["count"]), capped, mem_note))
        points = bulk["checkpoints"]
        base = next((p for p in points if p[0] >= 1000), points[0])
        end = points[-1]
        per = 10000.0 / max(1, end[0] - base[0])
        flat = True
        for name in ("holder", "other1", "other2", "wineserver"):
            if name not in end[1]:
                continue
            a, b = base[1][name], end[1][name]
            series = " ".join("%d" % p[1][name]["RssAnon"] for p in points[1:])
            growth = (b["RssAnon"] - a["RssAnon"]) * per
            flat &= growth < 64 and b["fds"] <= a["fds"] + 2 and b["Threads"] <= a["Threads"]
            t.add("%s: RssAnon kB at %s" % (name, "/".join(_k(p[0]) for p in points[1:])),
                  {"fast": series}, "")
            t.add("%s: growth per 10k; fds; threads" % name,
                  {"fast": "%+.0f kB; %d -> %d; %d -> %d" % (growth, a["fds"], b["fds"], a["Threads"], b["Threads"])},
                  "flat", None)
        t.add("all delivered in order; sustained rate", {"fast": "%s; %.0f barcodes/s" % (
            "yes" if not bulk["faults"] else "NO: " + "; ".join(bulk["faults"]),
            bulk["count"] / bulk["seconds"])}, "", None)
        t.add("flat (< 64 kB per 10k, fds + 2 at most, no new thread)", {"fast": "yes" if flat else "no"}, "flat",
              flat and not bulk["faults"])

    # Done
    done = {m: get(m, "done") for m in modes if get(m, "done")}
    if done:
        t.section("Done: the host's DONE line, median / max of %d runs per state" % DONE_REPEATS)
        states = list(next(iter(done.values())).keys())
        for state in states:
            cells = {m: median_max(d.get(state, [])) for m, d in done.items()}
            verdict = max(done["fast"][state]) < 100 if "fast" in done and done["fast"].get(state) else None
            t.add(state, cells, "< 100 ms", verdict)

    fz = results.get("fuzz")
    if fz:
        t.section("Fuzz: bash tests/fuzz/run_fuzz.sh %d" % FUZZ_SECONDS)
        for l in fz["lines"] or ["(no result lines)"]:
            t.add(l[:60], {}, "")
        t.add("run_fuzz.sh exit status", {}, str(fz["status"]))

    for f in failures:
        t.section("FAILED: " + f)
    return t


def _dig(d, keys):
    for k in keys:
        if not isinstance(d, dict):
            return None
        d = d.get(k, d.get(str(k)) if not isinstance(k, str) else None)
        if d is None:
            return None
    return d


def _idle_total(i):
    return i["holder"] + sum(i["others"]) + i["wineserver"]


def _k(n):
    return "%dk" % (n // 1000) if n >= 1000 else str(n)


PHASES = ("main", "fanout", "takeover", "done", "memory", "fuzz")
DEFAULT_PHASES = ("main", "fanout", "takeover", "done", "memory")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--floor", help="floorfwd.exe: Wine's own floor beside the latency run")
    parser.add_argument("--modes", default="paced,fast", help="delivery modes, in order: paced,fast")
    parser.add_argument("--only", default=",".join(DEFAULT_PHASES), help="phases: " + ",".join(PHASES))
    parser.add_argument("--bulk", type=int, default=BULK,
                        help="barcodes through the fast hosts for the memory figures (default 100000)")
    parser.add_argument("--bulk-seconds", type=float, default=BULK_SECONDS,
                        help="stop the memory run after this long (default %d)" % BULK_SECONDS)
    parser.add_argument("--latency-scans", type=int, default=0, help="scans per mode (default 80 / 300)")
    parser.add_argument("--reference", default="ser2net", help="'ser2net' or 'none'")
    parser.add_argument("--json", help="write every raw figure to this file")
    parser.add_argument("--quick", action="store_true",
                        help="a few of everything (a check of the bench itself, not figures)")
    args = parser.parse_args()
    if args.quick:
        global IDLE_SECONDS, FANOUT, FANOUT_REPEATS, TAKEOVER_REPEATS, DONE_REPEATS
        IDLE_SECONDS, FANOUT, FANOUT_REPEATS, TAKEOVER_REPEATS, DONE_REPEATS = 5, (4, 16), 3, 2, 1
        LATENCY.update(paced=(10, LATENCY["paced"][1]), fast=(20, LATENCY["fast"][1]))
        BURST.update(paced=6, fast=20)
        DONE_BURST.update(fast=10)
        args.bulk, args.bulk_seconds = min(args.bulk, 3000), min(args.bulk_seconds, 60)
    args.modes = [m for m in args.modes.split(",") if m]
    for m in args.modes:
        if m not in MODES:
            parser.error("unknown mode %r" % m)
    args.host = os.path.abspath(args.host)
    args.dll = os.path.abspath(args.dll)
    args.floor = os.path.abspath(args.floor) if args.floor and os.path.exists(args.floor) else None
    wanted = args.only.split(",")

    started = time.time()
    ms.register_dll(args.dll, "morvik-bench")
    bench = Bench(args)
    failures = []
    steps = []
    if "main" in wanted:
        steps += [("main %s" % m, bench.main_session, m) for m in args.modes]
    if "fanout" in wanted:
        steps += [("fanout %s" % m, bench.fanout, m) for m in args.modes]
        if args.reference == "ser2net":
            steps.append(("fanout ser2net", bench.fanout_ser2net, None))
        if args.floor:
            steps.append(("fanout floor", bench.fanout_floor, None))
    if "takeover" in wanted:
        steps += [("takeover %s" % m, bench.takeover, m) for m in args.modes]
    if "done" in wanted:
        steps += [("done %s" % m, bench.done_times, m) for m in args.modes]
    if "memory" in wanted and "fast" in args.modes and args.bulk > 0:
        steps.append(("memory fast", bench.memory, "fast"))
    if "fuzz" in wanted:
        steps.append(("fuzz", bench.fuzz, None))
    for name, step, mode in steps:
        t0 = time.time()
        try:
            step(mode) if mode else step()
        except Exception as e:  # a broken phase is a line of the table, not the end of the run
            traceback.print_exc()
            failures.append("%s: %s" % (name, str(e).splitlines()[0][:150] if str(e) else type(e).__name__))
        log("%s took %.0f s" % (name, time.time() - t0))
    elapsed = time.time() - started
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": bench.results, "seconds": elapsed, "failures": failures}, f)
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print("Morvik benchmarks, %s; %s, %d CPUs, %s, %s; load %s; %.0f s" % (
        time.strftime("%Y-%m-%d %H:%M"), cpu, os.cpu_count(), platform.release(), wine,
        " ".join("%.2f" % x for x in os.getloadavg()), elapsed))
    print(build_table(bench.results, args.modes, failures).render())


if __name__ == "__main__":
    main()
