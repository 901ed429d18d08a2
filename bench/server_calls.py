#!/usr/bin/env python3
"""Counts the wineserver requests each process makes per barcode: under Wine nearly every wait,
socket readiness check and serial read is a round trip to wineserver, and on a busy machine
each round trip waits for a core. The count tells what a stage costs better than a timing.

    server_calls.py --host morvikhost.exe --dll Morvik.dll [--floor floorfwd.exe] [--count N]

Makes a Wine prefix of its own whose wineserver traces every request (-d1), runs three hosts
in fast mode (and floorfwd.exe with four clients on a twin pty), scans N barcodes one at a
time on each and prints the requests per barcode of every process, by kind."""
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
sys.path.insert(0, os.path.join(ROOT, "tests", "reliability"))
sys.dont_write_bytecode = True

import reliability_support as rs  # noqa: E402
from reliability_support import ms  # noqa: E402
from clients import FloorForward, TimedClients, WineReceiver  # noqa: E402

# Each request is traced twice, the call and its reply ("name() = ..."): replies are counted.
REQUEST = re.compile(r"^([0-9a-f]{4}): ([a-z_]+)\(\) = ")
FIRST_THREAD = re.compile(r"^([0-9a-f]{4}): init_first_thread\( unix_pid=(\d+)")
OTHER_THREAD = re.compile(r"^([0-9a-f]{4}): init_thread\( unix_tid=(\d+)")
FAST = {"FastDelivery": 1}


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


def report(title, counts, names, n):
    print("%s: wineserver requests per barcode (%d barcodes)" % (title, n))
    for pid, threads in sorted(counts.items(), key=lambda kv: -sum(sum(c.values()) for c in kv[1].values())):
        if pid not in names:
            continue
        total = collections.Counter()
        for c in threads.values():
            total.update(c)
        print("  %-22s %6.1f  (%s)" % (names[pid], sum(total.values()) / n,
                                       ", ".join("%s %.1f" % (k, v / n) for k, v in total.most_common(8))))
        for tid, c in sorted(threads.items(), key=lambda kv: -sum(kv[1].values())):
            if sum(c.values()) / n >= 0.5:
                print("      thread %s %6.1f  (%s)" % (tid, sum(c.values()) / n,
                                                       ", ".join("%s %.1f" % (k, v / n) for k, v in c.most_common(6))))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--floor")
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--keep", action="store_true", help="keep the trace file")
    args = parser.parse_args()

    with rs.private_prefix("calls") as prefix:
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
            ms.register_dll(os.path.abspath(args.dll), "morvik-calls")
            port = ms.free_tcp_port()
            with ms.SerialCable(80) as cable:
                hosts = []
                names = {}
                try:
                    for i in range(3):
                        h = ms.Host(os.path.abspath(args.host), port, {1: rs.settings(80)}, ("--seconds", "3600"),
                                    name="host%d" % (i + 1), kesto=FAST)
                        hosts.append(h)
                        h.wait_ready()
                        if i == 0:
                            ms.wait_server([h], cable)
                        names[h.unix_pid] = "%s%s" % (h.name, " (holder)" if i == 0 else "")
                    ms.wait_clients(port, 3)
                    for k in range(3):
                        code = "WARM%09d" % k
                        cable.scan(code)
                        for h in hosts:
                            h.wait_event(code)
                    time.sleep(1)
                    start = trace.mark()
                    for k in range(args.count):
                        code = "%013d" % k
                        cable.scan(code)
                        for h in hosts:
                            h.wait_event(code)
                        time.sleep(0.05)
                    end = trace.mark()
                    report("Morvik, fast mode, 3 hosts", trace.requests(start, end), names, args.count)
                finally:
                    for h in hosts:
                        h.close()
            for mode in ("byte", "chunk") if args.floor else ():
                with ms.SerialCable(81) as cable:
                    port = ms.free_tcp_port()
                    fwd = FloorForward(os.path.abspath(args.floor), port, rs.settings(81), 4, mode)
                    receiver = WineReceiver(os.path.abspath(args.floor), port)
                    clients = TimedClients(port, 3, b"\r")
                    try:
                        fwd.wait_line("READY")
                        names = {fwd.proc.pid: "floorfwd forward", receiver.proc.pid: "floorfwd receive"}
                        time.sleep(1)
                        start = trace.mark()
                        for k in range(args.count):
                            code = "%013d" % k
                            cable.scan(code)
                            receiver.arrival(code, 30)
                            clients.arrivals(code.encode(), 30)
                            time.sleep(0.05)
                        end = trace.mark()
                        report("floorfwd.exe, %s reads, 4 clients" % mode, trace.requests(start, end), names,
                               args.count)
                    finally:
                        clients.close()
                        receiver.stop()
                        fwd.stop()
        finally:
            subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
            server.wait(timeout=30)
            if args.keep:
                print("trace kept: %s" % trace_path)
            else:
                os.unlink(trace_path)


if __name__ == "__main__":
    main()
