#!/usr/bin/env python3
"""Counts the wineserver requests each process makes per barcode: under Wine nearly every wait,
socket readiness check and serial read is a round trip to wineserver, and on a busy machine
each round trip waits for a core. The count tells what a stage costs better than a timing.

    server_calls.py --host morvikhost.exe --dll Morvik.dll [--floor floorfwd.exe] [--count N]

Makes a Wine prefix of its own whose wineserver traces every request (-d1); runs three hosts in
each mode, counts their requests per second while idle, scans N barcodes one at a time in fast
mode (and on floorfwd.exe with four clients on a twin pty, reading by byte and in chunks) and
prints the requests per barcode of every process and thread, by kind. Threads with fewer
than 0.5 requests per unit are not listed one by one: their sum and number are given.

Runs in a prefix of its own; --com and --floor-com name the COM numbers of its two cables."""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

import procs  # noqa: E402
from clients import FloorForward, TimedClients, WineReceiver  # noqa: E402
from results import ProcessCalls, ThreadCalls  # noqa: E402

# Each request is traced twice, the call and its reply ("name() = ..."): replies are counted.
REQUEST = re.compile(r"^([0-9a-f]{4}): ([a-z_]+)\(\) = ")
FIRST_THREAD = re.compile(r"^([0-9a-f]{4}): init_first_thread\( unix_pid=(\d+)")
OTHER_THREAD = re.compile(r"^([0-9a-f]{4}): init_thread\( unix_tid=(\d+)")
IDLE_SECONDS = 10
# Threads below this many requests per unit are summed, not listed.
SMALL = 0.5


class Trace:
    """The traced wineserver's output, read from a file as it grows."""

    def __init__(self, path):
        self.path = path
        self.tid_pid = {}

    def mark(self):
        return os.path.getsize(self.path)

    def requests(self, start, end):
        """{unix pid: {thread: Counter(request kind)}} for the bytes between two marks. Call it
        while the processes run: a later thread's process is looked up in /proc."""
        out = collections.defaultdict(lambda: collections.defaultdict(collections.Counter))
        with open(self.path, "rb") as f:
            data = f.read(end)
        for raw in data.decode("latin-1").splitlines():
            m = FIRST_THREAD.match(raw)
            if m:
                self.tid_pid[m.group(1)] = int(m.group(2))
                continue
            m = OTHER_THREAD.match(raw)
            if m and m.group(1) not in self.tid_pid:
                self.tid_pid[m.group(1)] = _process_of(int(m.group(2)))
        for raw in data[start:end].decode("latin-1").splitlines():
            m = REQUEST.match(raw)
            if m:
                out[self.tid_pid.get(m.group(1), 0)][m.group(1)][m.group(2)] += 1
        return out


def _process_of(unix_tid):
    try:
        with open("/proc/%d/status" % unix_tid) as f:
            for row in f:
                if row.startswith("Tgid:"):
                    return int(row.split()[1])
    except OSError:
        pass
    return 0


def roles(counts):
    """{thread: role} told from what each thread asked of wineserver over a whole session
    (start-up, connections and scans included)."""
    out = {}
    for threads in counts.values():
        for tid, c in threads.items():
            socket = c["recv_socket"] or c["send_socket"]
            out[tid] = ("serial reader" if c["register_async"] and not socket else
                        "broadcaster" if c["send_socket"] >= 3 and c["send_socket"] > c["recv_socket"] else
                        "client read thread" if c["recv_socket"] else
                        "host main thread" if c["set_queue_mask"] else
                        "accept thread" if c["ioctl"] and c["get_async_result"] else
                        "client send thread" if c["event_op"] else "thread " + tid)
    return out


def summarize(counts, names, n, role_of=None):
    """[ProcessCalls] for the named processes, n units (barcodes or seconds), busiest first."""
    out = []
    for pid, threads in counts.items():
        if pid not in names:
            continue
        p = ProcessCalls(names[pid], 0.0, [])
        for tid, c in sorted(threads.items(), key=lambda kv: -sum(kv[1].values())):
            per = sum(c.values()) / n
            p.per_unit += per
            if per < SMALL:
                p.small += per
                p.small_threads += 1
                continue
            role = (role_of or {}).get(tid, "its one thread" if len(threads) == 1 else "thread " + tid)
            p.threads.append(ThreadCalls(role, per, {k: v / n for k, v in c.most_common(6)}))
        out.append(p)
    # A process that made no request at all still has its line.
    for pid, name in names.items():
        if pid not in counts:
            out.append(ProcessCalls(name, 0.0, []))
    return sorted(out, key=lambda p: -p.per_unit)


def scan_each(cable, count, arrived):
    for k in range(count):
        code = "%013d" % k
        cable.scan(code)
        arrived(code)
        time.sleep(0.05)


def measure(host, dll, floor=None, count=100, keep=False, com=80, floor_com=81):
    """{"paced idle", "fast idle": requests per second with 3 hosts connected and no scan;
    "morvik", "floor byte", "floor chunk": requests per barcode}, each a list of ProcessCalls."""
    results = {}
    with procs.private_prefix("calls") as prefix:
        trace_path = os.path.join(tempfile.gettempdir(), os.path.basename(prefix) + ".trace")
        env = dict(os.environ)
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env)
        with open(trace_path, "wb") as out:
            server = subprocess.Popen(["wineserver", "-f", "-p", "-d1"], env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=out)
        trace = Trace(trace_path)
        try:
            # The first program starts Wine's services, which keep its output open: not ours.
            subprocess.run([os.path.join(ROOT, "scripts", "wine-run"), "cmd", "/c", "exit"], env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=120)
            procs.register_dll(dll, "morvik-calls")
            for mode in ("paced", "fast"):
                port = procs.free_tcp_port()
                with procs.SerialCable(com) as cable:
                    hosts = []
                    names = {}
                    session = trace.mark()
                    try:
                        for i in range(3):
                            h = procs.new_host(host, mode, port, {1: procs.settings(com)}, "other host" if i else "holder",
                                           "--seconds", "3600")
                            hosts.append(h)
                            h.wait_ready()
                            if i == 0:
                                procs.wait_server([h], cable)
                            names[h.unix_pid] = "%s %d" % (h.name, i) if i else h.name
                        procs.wait_clients(port, 3)

                        def delivered(code):
                            for h in hosts:
                                h.wait_event(code, timeout=30)

                        scan_each(cable, 3, delivered)
                        time.sleep(1)
                        idle = (trace.mark(), time.sleep(IDLE_SECONDS), trace.mark())
                        scanned = None
                        if mode == "fast":
                            scanned = (trace.mark(), scan_each(cable, count, delivered), trace.mark())
                        role_of = roles(trace.requests(session, trace.mark()))
                        results["%s idle" % mode] = summarize(trace.requests(idle[0], idle[2]), names,
                                                              IDLE_SECONDS, role_of)
                        if scanned:
                            results["morvik"] = summarize(trace.requests(scanned[0], scanned[2]), names,
                                                          count, role_of)
                    finally:
                        for h in hosts:
                            h.close()
            for mode in ("byte", "chunk") if floor else ():
                with procs.SerialCable(floor_com) as cable:
                    port = procs.free_tcp_port()
                    fwd = FloorForward(floor, port, procs.settings(floor_com), 4, mode)
                    receiver = clients = None
                    try:
                        receiver = WineReceiver(floor, port)
                        clients = TimedClients(port, 3, b"\r")
                        fwd.wait_line("READY")
                        names = {fwd.proc.pid: "floorfwd forward", receiver.proc.pid: "floorfwd receive"}

                        def arrived(code):
                            receiver.arrival(code, 30)
                            clients.arrivals(code.encode(), 30)

                        time.sleep(1)
                        start = trace.mark()
                        scan_each(cable, count, arrived)
                        results["floor " + mode] = summarize(trace.requests(start, trace.mark()), names, count,
                                                             {})
                    finally:
                        if clients:
                            clients.close()
                        if receiver:
                            receiver.stop()
                        fwd.stop()
        finally:
            subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
            server.wait(timeout=30)
            if keep:
                print("trace kept: %s" % trace_path, file=sys.stderr)
            else:
                os.unlink(trace_path)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--floor")
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--keep", action="store_true", help="keep the trace file")
    parser.add_argument("--com", type=int, default=procs.COM[("calls", "morvik")])
    parser.add_argument("--floor-com", type=int, default=procs.COM[("calls", "floor")])
    args = parser.parse_args()
    results = measure(os.path.abspath(args.host), os.path.abspath(args.dll),
                      args.floor and os.path.abspath(args.floor), args.count, args.keep, args.com, args.floor_com)
    for title, summary in results.items():
        print("%s: wineserver requests per %s" % (title, "second" if "idle" in title else
                                                  "barcode (%d barcodes of 13 characters)" % args.count))
        for p in summary:
            print("  %-18s %6.1f" % (p.name, p.per_unit))
            for t in p.threads:
                print("      %-16s %6.1f  (%s)" % (t.role, t.per_unit, ", ".join("%s %.1f" % kv for kv in t.kinds.items())))
            if p.small_threads:
                print("      %-16s %6.1f  (%d threads below %.1f each)" % ("the rest", p.small, p.small_threads, SMALL))


if __name__ == "__main__":
    main()
