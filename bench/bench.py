#!/usr/bin/env python3
"""Morvik benchmarks: stand-in hosts under Wine, a simulated scanner on a socat pty pair,
plain TCP clients and ser2net as the reference. Prints one table of figures; asserts nothing.

    bench.py --host morvikhost.exe --dll Morvik.dll [--count N | --full] [--only PHASE,...]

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

import reliability_support as rs  # noqa: E402
from reliability_support import ms  # noqa: E402
import pacing  # noqa: E402
from clients import Ser2net, TimedClients  # noqa: E402

COM_MAIN, COM_FANOUT, COM_SER2NET, COM_DONE, COM_TAKEOVER = 50, 51, 52, 53, 54
LATENCY_SCANS = 200
BURST = 100
FANOUT = (8, 32, 64)
FANOUT_REPEATS = 9
DONE_REPEATS = 5
TAKEOVER_REPEATS = 5
IDLE_SECONDS = 60
FUZZ_SECONDS = 60
HOSTS = 3


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def pct(values, p):
    """Nearest-rank percentile."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))]


def ms_text(values):
    return "p50 %.0f / p95 %.0f / max %.0f ms" % (pct(values, 50), pct(values, 95), max(values))


class Table:
    def __init__(self):
        self.rows = []
        self.notes = []

    def section(self, title):
        self.rows.append((title, None, None))

    def add(self, measure, result, goal=""):
        self.rows.append(("  " + measure, result, goal))

    def note(self, text):
        """Adds a note under the table; returns its mark for a section title."""
        self.notes.append(text)
        return "(%d)" % len(self.notes)

    def render(self):
        head = ("Measure", "Result", "Goal / floor / reference")
        w0 = max(len(r[0]) for r in self.rows + [head] if r[1] is not None)
        w1 = max(len(r[1] or "") for r in self.rows + [head])
        w2 = max(len(r[2] or "") for r in self.rows + [head])
        w0 = max(w0, max(len(r[0]) for r in self.rows) - w1 - w2 - 6)
        line = "+-%s-+-%s-+-%s-+" % ("-" * w0, "-" * w1, "-" * w2)
        out = [line, "| %-*s | %-*s | %-*s |" % (w0, head[0], w1, head[1], w2, head[2]), line]
        for m, r, g in self.rows:
            if r is None:
                out.append("| %-*s |" % (w0 + w1 + w2 + 6, m))
            else:
                out.append("| %-*s | %-*s | %-*s |" % (w0, m, w1, r, w2, g))
        out.append(line)
        for i, n in enumerate(self.notes, 1):
            out.append("(%d) %s" % (i, n))
        return "\n".join(out)


class Bench:
    def __init__(self, args):
        self.args = args
        self.table = Table()

    def host(self, tcp_port, sections, name, *options):
        return ms.Host(self.args.host, tcp_port, sections, options or ("--seconds", "86400"), name=name)

    def start_hosts(self, cable, tcp_port, count, names=None):
        """count hosts; the first holds the port server. All connected when it returns."""
        names = names or ["host%d" % (n + 1) for n in range(count)]
        hosts = []
        sections = {1: rs.settings(cable.com)}
        try:
            for i in range(count):
                h = self.host(tcp_port, sections, names[i])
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

    # --- latency, burst, idle CPU, memory growth: one set of hosts ------------------------

    def main_session(self):
        tcp_port = ms.free_tcp_port()
        with ms.SerialCable(COM_MAIN) as cable:
            hosts = self.start_hosts(cable, tcp_port, HOSTS, ["holder", "other1", "other2"])
            probe = None
            try:
                probe = TimedClients(tcp_port, 1, b"\0")
                ms.wait_clients(tcp_port, HOSTS + 1)
                for i in range(4):
                    code = "WARM-%d" % i
                    cable.scan(code)
                    for h in hosts:
                        h.wait_event(code)
                    probe.arrivals(code.encode(), 30)
                delivered = 4

                self.idle_cpu(hosts)
                before = {h.name: rs.snapshot(h.unix_pid) for h in hosts}
                server_before = self.wineserver_snapshot()

                delivered += self.latency(cable, hosts, probe)
                delivered += self.burst(cable, hosts)
                delivered += self.bulk(cable, hosts, self.args.count - (delivered - 4))
                after = {h.name: rs.snapshot(h.unix_pid) for h in hosts}
                server_after = self.wineserver_snapshot()
                self.growth(hosts, before, after, server_before, server_after, delivered - 4)
            finally:
                if probe:
                    probe.close()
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

    def wineserver_snapshot(self):
        pid = rs.wineserver_pid()
        return rs.snapshot(pid) if pid else None

    def idle_cpu(self, hosts):
        t = self.table
        log("idle CPU over %d s" % IDLE_SECONDS)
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

        t.section("Idle, %d hosts connected, no scans, %.0f s (CPU = utime + stime from /proc)" % (len(hosts), elapsed))
        for h in hosts:
            ms_used = used(h.unix_pid)
            t.add("CPU of %s (Wine process)" % h.name, "%.0f ms = %.3f %%" % (ms_used, ms_used / elapsed / 10.0),
                  "holds the port server" if h is hosts[0] else "client only")
        ws = used(server)
        t.add("CPU of the prefix's wineserver", "%.0f ms; per host %.0f ms" % (ws, ws / len(hosts)),
              "shared by all programs of the prefix")
        t.add("CPU of Wine's own services (%d)" % len(others), "%.0f ms" % sum(used(p) for p in others), "")

    def latency(self, cable, hosts, probe):
        t = self.table
        n = self.args.latency_scans + 2  # the first two have no known reader phase
        log("latency: %d scans one at a time" % n)
        rng = random.Random(5)
        scans, broadcasts, events = [], [], {h.name: [] for h in hosts}
        for i in range(n):
            # A random pause: the scan meets the threads' cycles at a random phase.
            time.sleep(rng.uniform(0.1, 1.3))
            code = "LAT-%04d" % i
            scans.append(cable.scan(code) * 1000.0)
            for h in hosts:
                events[h.name].append(float(h.wait_event(code, timeout=30).epoch_ms))
            broadcasts.append(probe.arrivals(code.encode(), 30)[0] * 1000.0)

        mark = t.note("Floor per scan, rebuilt from the run: the serial reader sleeps 500 ms after each "
               "700 ms read time-out, so bytes arriving then wait; the broadcaster and each host's "
               "send thread step every 500 ms, their phase taken from their own deliveries (the "
               "broadcast as a plain TCP client of the port server receives it). A random phase "
               "costs on average ~104 ms (reader) + ~250 ms (broadcast) + ~250 ms (send); the send "
               "thread's phase follows the broadcaster's from one delivery to the next, so its mean "
               "in one run is not 250. Added = measured - floor, per scan: the system's own work "
               "(reading, queueing, writing, receiving, raising) delays a scan only when it makes "
               "the barcode miss a step, and then by a whole period; its mean is the expected cost. "
               "A later step: the barcode came within a few ms of a step (the reader's byte-by-byte "
               "reads, the broadcast to the clients ahead of the probe, Wine's timer lateness). An "
               "earlier step: the floor put the scan just past the reader's 700 ms edge.")
        if self.args.raw:
            with open(self.args.raw, "w") as f:
                json.dump({"scans": scans, "broadcasts": broadcasts, "events": events}, f)
        t.section("Latency: scan (byte written to the pty) -> host's EVENT, %d scans one at a time %s" % (n - 2, mark))
        for h in hosts:
            floors, b_rhythm, s_rhythm = pacing.scan_floors(scans, broadcasts, events[h.name])
            measured = [e - s for e, s in zip(events[h.name][2:], scans[2:])]
            floor = [f.total for f in floors[2:]]
            added = [m - f for m, f in zip(measured, floor)]
            parts = [statistics.mean(getattr(f, k) for f in floors[2:]) for k in ("reader", "broadcast", "send")]
            role = "holder" if h is hosts[0] else h.name
            t.add("%s: measured" % role, ms_text(measured),
                  "floor p50 %.0f, mean %.0f = reader %.0f + broadcast %.0f + send %.0f" %
                  (pct(floor, 50), statistics.mean(floor), *parts))
            # Processing delays a barcode only when it makes it miss a step, by a whole period:
            # the mean is the expected cost. A minimum far below zero would mean a floor that
            # the run contradicts.
            t.add("%s: added by the system (measured - floor)" % role,
                  "mean %.1f / p50 %.1f / p95 %.1f / max %.0f (min %.0f) ms" % (
                      statistics.mean(added), pct(added, 50), pct(added, 95), max(added), min(added)),
                  "goal <= 10 ms")
            late = sum(a > s_rhythm.period / 2 for a in added)
            early = sum(a < -s_rhythm.period / 2 for a in added)
            t.add("%s: scans a whole step later / earlier than the floor" % role,
                  "%d / %d of %d" % (late, early, len(added)), "each moves the mean by %.1f ms" % (
                      s_rhythm.period / len(added)))
            if h is hosts[0]:
                t.add("broadcaster's rhythm (fitted)", "%.2f ms period, %.2f ms step" % b_rhythm, "500 ms")
            t.add("%s send thread's rhythm (fitted)" % role, "%.2f ms period, %.2f ms step" % s_rhythm, "500 ms")
        return n

    def burst(self, cable, hosts):
        t = self.table
        log("burst of %d" % BURST)
        codes = ["BURST-%03d" % i for i in range(BURST)]
        firsts = {h.name: len(h.events()) for h in hosts}
        sent = time.time()
        cable.write(b"".join(c.encode() + b"\r" for c in codes))
        for h in hosts:
            h.wait_event(codes[-1], timeout=BURST * 0.6 + 60)
        t.section("Burst: %d barcodes in one write, %d hosts" % (BURST, len(hosts)))
        drains, spacing, ok = [], [], True
        for h in hosts:
            ev = h.events()[firsts[h.name]:]
            ok &= [e.data for e in ev] == codes
            drains.append(ev[-1].epoch_ms / 1000.0 - sent)
            spacing += [b.epoch_ms - a.epoch_ms for a, b in zip(ev, ev[1:])]
        t.add("all delivered, in order, to every host", "yes" if ok else "NO", "yes")
        t.add("time to drain (write -> last host's last event)", "%.1f s (hosts %s)" % (
            max(drains), ", ".join("%.1f" % d for d in drains)), "floor %.1f s (%d x 500 ms)" % (
            (BURST - 1) * 0.5, BURST - 1))
        t.add("spacing of consecutive events", "median %.0f / max %.0f ms" % (
            statistics.median(spacing), max(spacing)), "500 ms")
        return BURST

    def bulk(self, cable, hosts, count):
        if count <= 0:
            return 0
        log("%d more barcodes for the growth figures (~%.0f s)" % (count, count * 0.5))
        codes = ["BULK-%05d" % i for i in range(count)]
        for code in codes:
            # A little faster than the server sends: its queue stays short.
            cable.scan(code)
            time.sleep(0.45)
        last = codes[-1]
        deadline = time.monotonic() + count * 0.1 + 120
        for h in hosts:
            h.wait_event(last, timeout=max(30, deadline - time.monotonic()))
        return count

    def growth(self, hosts, before, after, server_before, server_after, delivered):
        t = self.table
        mark = t.note("Handle count: Wine 8 answers GetProcessHandleCount with 0, so the open file "
               "descriptors of the Wine process (and of wineserver, which keeps the sockets) and "
               "its thread count stand in for handles. Private bytes: RssAnon of the process.")
        t.section("Memory and handles of each host before / after %d barcodes (growth per 1,000) %s" % (delivered, mark))
        per = 1000.0 / max(1, delivered)
        for h in hosts:
            a, b = before[h.name], after[h.name]
            t.add("%s: private bytes (RssAnon)" % h.name, "%d -> %d kB (%+.0f kB)" % (
                a["RssAnon"], b["RssAnon"], (b["RssAnon"] - a["RssAnon"]) * per), "flat")
            t.add("%s: VmRSS" % h.name, "%d -> %d kB (%+.0f kB)" % (
                a["VmRSS"], b["VmRSS"], (b["VmRSS"] - a["VmRSS"]) * per), "flat")
            t.add("%s: fds / threads" % h.name, "%d -> %d / %d -> %d (%+.1f / %+.1f)" % (
                a["fds"], b["fds"], a["Threads"], b["Threads"], (b["fds"] - a["fds"]) * per,
                (b["Threads"] - a["Threads"]) * per), "flat")
        if server_before and server_after:
            t.add("wineserver: RSS / fds", "%d -> %d kB / %d -> %d" % (
                server_before["VmRSS"], server_after["VmRSS"], server_before["fds"], server_after["fds"]),
                "flat")

    # --- fan-out -------------------------------------------------------------------------

    def fanout(self):
        t = self.table
        rng = random.Random(9)
        results = {}
        tcp_port = ms.free_tcp_port()
        log("fan-out through the port server to %s clients" % (FANOUT,))
        with ms.SerialCable(COM_FANOUT) as cable:
            hosts = self.start_hosts(cable, tcp_port, 1, ["holder"])
            clients = None
            try:
                clients = TimedClients(tcp_port, 0, b"\0")
                results["morvik"] = self.fanout_runs(cable, clients, tcp_port, b"M", rng)
            finally:
                if clients:
                    clients.close()
                hosts[0].close()
        log("the same through ser2net")
        with ms.SerialCable(COM_SER2NET) as cable:
            s2n = Ser2net(cable.port_path, ms.free_tcp_port())
            clients = None
            try:
                clients = TimedClients(s2n.port, 0, b"\r")
                results["ser2net"] = self.fanout_runs(cable, clients, s2n.port, b"S", rng)
            finally:
                if clients:
                    clients.close()
                s2n.stop()

        mark = t.note("Fan-out: the clients are Python sockets on the Linux side; arrival = the kernel's "
               "receive time stamp (SO_TIMESTAMPNS). The port server also serves its own host's "
               "client (first in its list). ser2net 4 forwards the same pty (115200 8N1) to every "
               "client as it reads, without pacing: its figures are what forwarding itself costs.")
        t.section("Fan-out: one barcode to N plain TCP clients, median of %d scans %s" % (FANOUT_REPEATS, mark))
        for n in FANOUT:
            for who in ("morvik", "ser2net"):
                first, last, spread = results[who][n]
                t.add("%s, %d clients: scan -> first / last client" % (
                    "port server" if who == "morvik" else "ser2net", n),
                    "%.1f / %.1f ms" % (first, last),
                    "pacing: 0..500 ms + reader" if who == "morvik" else "no pacing")
                t.add("%s, %d clients: first -> last client" % (
                    "port server" if who == "morvik" else "ser2net", n), "%.2f ms" % spread, "")

    def fanout_runs(self, cable, clients, port, tag, rng):
        out = {}
        warm = 0
        for n in FANOUT:
            while len(clients.socks) < n:
                clients.add(port)
            # Every client registered: one barcode reaches all of them.
            for attempt in range(10):
                warm += 1
                code = tag + b"-WARM-%d" % warm
                cable.scan(code)
                try:
                    clients.arrivals(code, 5)
                    break
                except TimeoutError:
                    if attempt == 9:
                        raise
            firsts, lasts, spreads = [], [], []
            for i in range(FANOUT_REPEATS):
                time.sleep(rng.uniform(0.1, 0.9))
                code = tag + b"-%d-%d" % (n, i)
                sent = cable.scan(code)
                arrived = clients.arrivals(code, 30)
                firsts.append((min(arrived) - sent) * 1000)
                lasts.append((max(arrived) - sent) * 1000)
                spreads.append((max(arrived) - min(arrived)) * 1000)
            out[n] = (statistics.median(firsts), statistics.median(lasts), statistics.median(spreads))
        return out

    # --- Done in each state ------------------------------------------------------------------

    def done_times(self):
        t = self.table
        log("Done in each state, %d times each" % DONE_REPEATS)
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
        results["idle (no server reachable)"] = []
        for i in range(DONE_REPEATS):
            with self.host(idle_port, {}, "idle") as h:
                h.wait_ready()
                time.sleep(1.2)  # a few connection attempts, the threads in their rhythm
                results["idle (no server reachable)"].append(done_ms(h))

        tcp_port = ms.free_tcp_port()
        with ms.SerialCable(COM_DONE) as cable:
            server = self.start_hosts(cable, tcp_port, 1, ["server"])[0]
            try:
                for state, options in (("connected", ()),
                                       ("unacknowledged event (--no-continue)", ("--no-continue",))):
                    results[state] = []
                    for i in range(DONE_REPEATS):
                        with self.host(tcp_port, {}, "victim", "--seconds", "86400", *options) as h:
                            h.wait_ready()
                            ms.wait_clients(tcp_port, 2)
                            code = "DONE-%d-%d" % (len(results), i)
                            cable.scan(code)
                            h.wait_event(code)
                            server.wait_event(code)
                            results[state].append(done_ms(h))
                            rs.wait_until(lambda: ms.client_connections(tcp_port) == 1, 30,
                                          "the victim's connection closed")
            finally:
                server.close()

            state = "holding the port server (1 other host)"
            results[state] = []
            for i in range(DONE_REPEATS):
                pair = self.start_hosts(cable, tcp_port, 2, ["holder", "other"])
                try:
                    code = "HOLD-%d" % i
                    cable.scan(code)
                    for h in pair:
                        h.wait_event(code)
                    results[state].append(done_ms(pair[0]))
                finally:
                    for h in pair:
                        h.close()
                rs.wait_until(lambda: not ms.listening_sockets(tcp_port), 30, "the port freed")

        t.section("Done: duration from the host's DONE line, %d runs per state" % DONE_REPEATS)
        for state, values in results.items():
            t.add(state, "median %.0f / max %.0f ms" % (statistics.median(values), max(values)),
                  "goal < 100 ms")

    # --- takeover ------------------------------------------------------------------------------

    def takeover(self):
        t = self.table
        log("takeover after SIGKILL of the holder, %d times" % TAKEOVER_REPEATS)
        tcp_port = ms.free_tcp_port()
        listen, port_open, first, last = [], [], [], []
        with ms.SerialCable(COM_TAKEOVER) as cable:
            hosts = self.start_hosts(cable, tcp_port, HOSTS)
            spare = HOSTS
            try:
                for i in range(TAKEOVER_REPEATS):
                    holder = ms.find_server(hosts, cable)
                    survivors = [h for h in hosts if h is not holder]
                    old = ms.listening_sockets(tcp_port)
                    killed = time.time()
                    holder.kill()
                    _, listening = ms.wait_listener(tcp_port, timeout=30, old=old)
                    _, opened = ms.wait_server(survivors, cable, timeout=30)
                    code = "TAKEOVER-%d" % i
                    cable.scan(code)
                    got = [h.wait_event(code, timeout=30).epoch_ms / 1000.0 for h in survivors]
                    listen.append((listening - killed) * 1000)
                    port_open.append((opened - killed) * 1000)
                    first.append((min(got) - killed) * 1000)
                    last.append((max(got) - killed) * 1000)
                    holder.close()
                    hosts = survivors
                    spare += 1
                    h = self.host(tcp_port, {1: rs.settings(COM_TAKEOVER)}, "host%d" % spare)
                    hosts.append(h)
                    h.wait_ready()
                    ms.wait_clients(tcp_port, HOSTS)
            finally:
                for h in hosts:
                    h.close()
        mark = t.note("Takeover: the scan is written as soon as a survivor has opened the serial port "
               "(polled every 10 ms). Floor by design: the survivors notice the loss at once, but "
               "the new server's serial reader and broadcaster take their first step 500 ms after "
               "they start, a barcode read just after the broadcaster's first step waits for its "
               "second (500 ms), then 0..500 ms for the host's send thread.")
        t.section("Takeover after SIGKILL of the holder (%d hosts), median / max of %d %s" % (HOSTS, TAKEOVER_REPEATS, mark))
        t.add("kill -> a survivor listens", "%.0f / %.0f ms" % (statistics.median(listen), max(listen)), "goal < 1,500 ms")
        t.add("kill -> the survivor has the serial port", "%.0f / %.0f ms" % (
            statistics.median(port_open), max(port_open)), "")
        t.add("kill -> next scan delivered, first / last host", "%.0f / %.0f ms (max %.0f)" % (
            statistics.median(first), statistics.median(last), max(last)),
            "goal < 1,500 ms; floor ~1,500..2,000 ms (4)")

    # --- fuzz ----------------------------------------------------------------------------------

    def fuzz(self):
        t = self.table
        script = os.path.join(ROOT, "tests", "fuzz", "run_fuzz.sh")
        t.section("Fuzz: bash tests/fuzz/run_fuzz.sh %d (each parser %d s, ASan + UBSan)" % (FUZZ_SECONDS, FUZZ_SECONDS))
        if not os.path.exists(script):
            t.add("fuzz", "skipped: tests/fuzz/run_fuzz.sh is not there", "")
            return
        log("fuzz, %d s per parser" % FUZZ_SECONDS)
        r = subprocess.run(["bash", script, str(FUZZ_SECONDS)], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, cwd=ROOT)
        lines = [l for l in (r.stdout + r.stderr).splitlines()
                 if l.startswith("run_fuzz:") and ("clean" in l or "FAIL" in l or "fail" in l)]
        for l in lines or ["(no result lines; exit %d)" % r.returncode]:
            target, _, rest = l.partition(": ")[2].partition(": ")
            t.add("fuzz %s" % target, rest or l, "")
        t.add("run_fuzz.sh exit status", str(r.returncode), "0 = every run clean")


PHASES = ("main", "fanout", "done", "takeover", "fuzz")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--count", type=int, default=1000,
                        help="barcodes through the hosts between the memory figures (default 1000)")
    parser.add_argument("--full", action="store_true", help="10,000 barcodes (about 85 minutes more)")
    parser.add_argument("--latency-scans", type=int, default=LATENCY_SCANS)
    parser.add_argument("--raw", help="write the latency run's times (ms) to this JSON file")
    parser.add_argument("--only", default=",".join(PHASES), help="phases: " + ",".join(PHASES))
    args = parser.parse_args()
    if args.full:
        args.count = 10000
    args.count = max(args.count, args.latency_scans + 2 + BURST)
    args.host = os.path.abspath(args.host)
    args.dll = os.path.abspath(args.dll)
    wanted = args.only.split(",")

    started = time.time()
    ms.register_dll(args.dll, "morvik-bench")
    bench = Bench(args)
    for phase in PHASES:
        if phase not in wanted:
            continue
        try:
            {"main": bench.main_session, "fanout": bench.fanout, "done": bench.done_times,
             "takeover": bench.takeover, "fuzz": bench.fuzz}[phase]()
        except Exception as e:  # a broken phase is a row of the table, not the end of the run
            traceback.print_exc()
            bench.table.section("%s: failed: %s" % (phase, str(e).splitlines()[0][:150]))
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print("Morvik benchmarks, %s; %s, %d CPUs, %s, %s; %.0f s" % (
        time.strftime("%Y-%m-%d %H:%M"), cpu, os.cpu_count(), platform.release(), wine,
        time.time() - started))
    print(bench.table.render())


if __name__ == "__main__":
    main()
