#!/usr/bin/env python3
"""Takeover under a steady stream of scans: three fast hosts, a numbered scan every 100 ms, the
host holding the port server killed again and again, a new host joining after each takeover so
that three run. Every host gets what it gets once and in order, the hosts alive at the end got
the same sequence, nothing scanned after a kill plus the new server's read grace is missing
for a host that was running then, and a newcomer gets nothing scanned before it started."""
import os
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import morvik_system as ms  # noqa: E402

ARGS = None
COM, = ms.com_numbers("system_takeover_stress")
MODE = "baud=115200 parity=N data=8 stop=1"
FAST = ("FastDelivery=1",)
TAKEOVERS = int(os.environ.get("MORVIK_STRESS_TAKEOVERS", "6"))
SCAN_EVERY_S = 0.1
# The new server's read grace in fast mode (PortServerOptions::FastReadGraceMs): scans made
# from the kill to this long after it may be missing for a survivor that reconnects late.
GRACE_S = 1.0
# A barcode cut by a kill (the old server read its front) is looked for this close to one.
CUT_WINDOW_S = 2.0


def report(text):
    print(text, file=sys.stderr, flush=True)


def connections_of(tcp_port):
    """Every TCP socket on the port with its state and the Unix processes holding it: what a
    stalled host is connected to."""
    owners = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                if link.startswith("socket:["):
                    owners.setdefault(link[8:-1], set()).add(int(pid))
        except OSError:
            continue
    rows = []
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            c = line.split()
            if tcp_port in (int(c[1].split(":")[1], 16), int(c[2].split(":")[1], 16)):
                rows.append("%s->%s st=%s owners=%s" % (int(c[1].split(":")[1], 16),
                                                        int(c[2].split(":")[1], 16), c[3],
                                                        sorted(owners.get(c[9], ()))))
    return rows


class Scanner(threading.Thread):
    """Scans S00000, S00001, ... every 100 ms until stopped; keeps each scan's time."""

    def __init__(self, cable):
        super().__init__(daemon=True)
        self.cable = cable
        self.scans = []  # (code, time)
        self.lock = threading.Lock()
        self.running = threading.Event()
        self.running.set()

    def run(self):
        n = 0
        next_at = time.monotonic()
        while self.running.is_set():
            code = "S%05d" % n
            sent = self.cable.scan(code)
            with self.lock:
                self.scans.append((code, sent))
            n += 1
            next_at += SCAN_EVERY_S
            time.sleep(max(0.0, next_at - time.monotonic()))

    def last(self):
        with self.lock:
            return self.scans[-1][0] if self.scans else None

    def stop(self):
        self.running.clear()
        self.join()


class TakeoverStressTest(unittest.TestCase):
    def start_host(self, tcp_port, n):
        h = ms.Host(ARGS.host, tcp_port, {1: "COM%d: %s" % (COM, MODE)}, ("--seconds", "600"),
                    name="h%d" % n, kesto=FAST)
        self.addCleanup(h.close)
        h.wait_ready()
        return h

    def test_every_survivor_gets_every_scan_once_in_order(self):
        tcp_port = ms.free_tcp_port()
        cable = ms.SerialCable(COM).start()
        self.addCleanup(cable.stop)
        hosts = [self.start_host(tcp_port, n) for n in range(3)]
        ms.wait_server(hosts, cable)
        ms.wait_clients(tcp_port, 3)
        everyone = list(hosts)
        ended = {}   # host name -> kill time
        kills = []
        back = []  # ms from the new server listening to every survivor connected
        scanner = Scanner(cable)
        scanner.start()
        self.addCleanup(lambda: scanner.running.clear())
        try:
            hosts[0].wait_event("S00005", timeout=60)
            for round_ in range(TAKEOVERS):
                holder = ms.find_server(hosts, cable)
                self.assertIsNotNone(holder, "no host holds the serial port")
                survivors = [h for h in hosts if h is not holder]
                old = ms.listening_sockets(tcp_port)
                killed = time.time()
                ms.kill_pid(holder.unix_pid)
                holder.wait_exit(timeout=30)
                kills.append(killed)
                ended[holder.name] = killed
                _, listening = ms.wait_listener(tcp_port, timeout=30, old=old, poll=0.002)
                # How long the survivors take to be back: what the read grace must cover.
                ms.wait_clients(tcp_port, len(survivors), timeout=30, poll=0.002)
                back.append((time.time() - listening) * 1000)
                # The new server reads once its grace is over: a survivor that gets a scan
                # made after the kill has it.
                after_kill = [c for c, t in scanner.scans if t > killed + 0.2]
                while not after_kill:
                    time.sleep(0.05)
                    after_kill = [c for c, t in scanner.scans if t > killed + 0.2]
                for h in survivors:
                    try:
                        h.wait_event(after_kill[0], timeout=60)
                    except ms.HostError:
                        raise ms.HostError("%s got nothing after the kill; listening sockets %s, port "
                                           "held by %s of %s; connections %s" % (
                                               h.name, ms.listening_sockets(tcp_port), cable.holders(),
                                               {x.name: x.unix_pid for x in hosts},
                                               connections_of(tcp_port)))
                time.sleep(max(0.0, killed + 1.0 - time.time()))
                newcomer = self.start_host(tcp_port, 3 + round_)
                everyone.append(newcomer)
                hosts = survivors + [newcomer]
                ms.wait_clients(tcp_port, 3, timeout=60)
                time.sleep(1.0)
        finally:
            scanner.stop()
        last = scanner.scans[-1][0]
        for h in hosts:
            h.wait_event(last, timeout=60)

        scans = scanner.scans
        index = {code: i for i, (code, _) in enumerate(scans)}
        totals = {"lost": 0, "lost before the kill": 0, "lost after the kill": 0, "duplicated": 0,
                  "stale": 0}
        problems = []

        def cut_by_a_kill(text):
            return any(code.endswith(text) and any(abs(t - k) < CUT_WINDOW_S for k in kills)
                       for code, t in scans)

        for h in everyone:
            got = [b for b in h.barcodes() if b in index]
            # The killed holder may have read the front of a scan: the new one reads its tail.
            strangers = [b for b in h.barcodes() if b not in index and not cut_by_a_kill(b)]
            if strangers:
                problems.append("%s: barcodes never scanned %s" % (h.name, strangers[:5]))
            dups = len(got) - len(set(got))
            totals["duplicated"] += dups
            if dups:
                problems.append("%s: %d duplicates" % (h.name, dups))
            positions = [index[b] for b in got]
            if positions != sorted(positions):
                problems.append("%s: out of order" % h.name)
            if not positions:
                problems.append("%s: no barcode at all" % h.name)
                continue
            if h not in everyone[:3]:
                stale = [b for b in got if scans[index[b]][1] < h.started_at]
                totals["stale"] += len(stale)
                if stale:
                    problems.append("%s: scanned before it started: %s" % (h.name, stale[:5]))
            end = ended.get(h.name, float("inf"))
            received = set(got)
            missing = [i for i in range(positions[0], len(scans))
                       if scans[i][1] < end and scans[i][0] not in received]
            totals["lost"] += len(missing)
            unexcused = []
            for n, k in enumerate(kills):
                # What the old server had read but not yet sent dies with it: one run of
                # consecutive scans shortly before the kill (the scans after it wait in the
                # serial driver for the new server).
                since = kills[n - 1] + GRACE_S if n else 0.0
                run = [i for i in missing if since <= scans[i][1] < k]
                if run and run[-1] - run[0] + 1 == len(run) and scans[run[-1]][1] >= k - CUT_WINDOW_S:
                    totals["lost before the kill"] += len(run)
                else:
                    unexcused += [scans[i][0] for i in run]
                grace = [i for i in missing if k <= scans[i][1] < k + GRACE_S]
                totals["lost after the kill"] += len(grace)
            unexcused += [scans[i][0] for i in missing if scans[i][1] >= kills[-1] + GRACE_S]
            if unexcused:
                problems.append("%s: missing %d outside the kill windows: %s" %
                                (h.name, len(unexcused), unexcused[:10]))
        # The hosts alive at the end saw the same sequence since the last one joined.
        firsts = [[b for b in h.barcodes() if b in index] for h in hosts]
        since = max(index[f[0]] for f in firsts if f)
        tails = {h.name: [b for b in f if index[b] >= since] for h, f in zip(hosts, firsts)}
        if len(set(map(tuple, tails.values()))) != 1:
            problems.append("the hosts alive at the end differ: %s" %
                            {n: len(t) for n, t in tails.items()})
        report("takeover stress: %d takeovers, %d scans; per host lost %d (in flight at a kill: %d, "
               "in the %.1f s grace after it: %d), duplicated %d, stale %d" % (
                   len(kills), len(scans), totals["lost"], totals["lost before the kill"],
                   GRACE_S, totals["lost after the kill"], totals["duplicated"], totals["stale"]))
        report("takeover stress: survivors back after the new server listened: %s ms (grace %d ms); "
               "first scan after each kill: %s" % (
                   ", ".join("%.0f" % b for b in back), GRACE_S * 1000,
                   ", ".join(next((c for c, t in scans if t >= k), "-") for k in kills)))
        self.assertEqual(problems, [], "\n".join(h.log() for h in everyone))


def setUpModule():
    ms.use_registration(ARGS.dll)


if __name__ == "__main__":
    ms.unittest_main(globals())
