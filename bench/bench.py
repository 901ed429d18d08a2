#!/usr/bin/env python3
"""Morvik benchmarks: stand-in hosts under Wine, a simulated scanner on a socat pty pair,
plain TCP clients, ser2net and floorfwd.exe (Wine's floor) as the references. Every measure
runs once per delivery mode (paced: Morvik.cfg without the key; fast: FastDelivery=1 in every
Morvik.cfg of that mode) and the figures go side by side into one table, the goals last as
ratios with their verdicts. Asserts nothing.

    bench.py --host morvikhost.exe --dll Morvik.dll [--floor floorfwd.exe] [--modes paced,fast]
             [--only PHASE,...] [--bulk N] [--json FILE] [--quick]

Runs in the Wine prefix named by $WINEPREFIX (scripts/bench.sh makes one). The phases live in
bench/phases/, process handling in bench/procs.py, the results' types in bench/results.py
and the table in bench/report.py."""
import argparse
import json
import os
import platform
import subprocess
import sys
import time
import traceback

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import procs  # noqa: E402
import report  # noqa: E402
from phases import Context, calls, done, fanout, fuzz, memory, rogue, session, takeover  # noqa: E402
from results import Results  # noqa: E402

# (phase, module, the columns it runs for: "modes", "fast", or a list of references).
PHASES = [
    ("main", session, "modes"),
    ("fanout", fanout, "modes+refs"),
    ("accept", fanout, "modes+floor"),
    ("takeover", takeover, "modes"),
    ("done", done, "modes"),
    ("rogue", rogue, "fast"),
    ("calls", calls, "once"),
    ("memory", memory, "fast"),
    ("fuzz", fuzz, "once"),
]
DEFAULT_PHASES = ("main", "fanout", "accept", "takeover", "done", "rogue", "calls", "memory")


def steps(args):
    """(label, function, column) for every phase and column asked for, in order."""
    out = []
    for name, module, over in PHASES:
        if name not in args.only:
            continue
        run = module.accept if name == "accept" else module.run
        columns = {"modes": args.modes,
                   "modes+refs": args.modes + (["ser2net"] if args.reference == "ser2net" else [])
                   + (["floor"] if args.floor else []),
                   "modes+floor": args.modes + (["floor"] if args.floor else []),
                   "fast": ["fast"] if "fast" in args.modes else [],
                   "once": [None]}[over]
        if name == "memory" and args.bulk <= 0:
            columns = []
        out += [("%s %s" % (name, c) if c else name, run, c) for c in columns]
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--floor", help="floorfwd.exe: Wine's own floor beside the measures")
    parser.add_argument("--modes", default="paced,fast", help="delivery modes, in order: paced,fast")
    parser.add_argument("--only", default=",".join(DEFAULT_PHASES),
                        help="phases: %s (default all but fuzz)" % ",".join(p[0] for p in PHASES))
    parser.add_argument("--bulk", type=int, default=memory.BULK,
                        help="barcodes through the fast hosts for the memory figures (default %d)" % memory.BULK)
    parser.add_argument("--bulk-seconds", type=float, default=memory.SECONDS,
                        help="stop the memory run after this long (default %d)" % memory.SECONDS)
    parser.add_argument("--latency-scans", type=int, default=0, help="scans per mode (default 80 / 300)")
    parser.add_argument("--reference", default="ser2net", help="'ser2net' or 'none'")
    parser.add_argument("--burst", type=int, help="barcodes in the fast mode's burst (default 1000)")
    parser.add_argument("--json", help="write every raw figure to this file")
    parser.add_argument("--quick", action="store_true",
                        help="a few of everything (a check of the bench itself, not figures)")
    args = parser.parse_args()
    if args.quick:
        for module in (session, fanout, takeover, done, rogue):
            module.quick()
        args.bulk, args.bulk_seconds = min(args.bulk, 3000), min(args.bulk_seconds, 60)
    args.modes = [m for m in args.modes.split(",") if m]
    for m in args.modes:
        if m not in procs.MODES:
            parser.error("unknown mode %r" % m)
    args.only = args.only.split(",")
    for name in args.only:
        if name not in [p[0] for p in PHASES]:
            parser.error("unknown phase %r" % name)
    args.host = os.path.abspath(args.host)
    args.dll = os.path.abspath(args.dll)
    args.floor = os.path.abspath(args.floor) if args.floor and os.path.exists(args.floor) else None

    started = time.time()
    procs.register_dll(args.dll, "morvik-bench")
    results = Results()
    ctx = Context(args, results, procs.Barcodes())
    for label, run, column in steps(args):
        t0 = time.time()
        try:
            run(ctx, column)
        except Exception as e:  # a broken phase is a line of the table, not the end of the run
            traceback.print_exc()
            results.failures.append("%s: %s" % (label, str(e).splitlines()[0][:150] if str(e) else type(e).__name__))
        procs.log("%s took %.0f s" % (label, time.time() - t0))
    elapsed = time.time() - started
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results.as_json(), "seconds": elapsed}, f)
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print("Morvik benchmarks, %s; %s, %d CPUs, %s, %s; load %s; %.0f s" % (
        time.strftime("%Y-%m-%d %H:%M"), cpu, os.cpu_count(), platform.release(), wine,
        " ".join("%.2f" % x for x in os.getloadavg()), elapsed))
    print(report.build(results, args.modes).render())


if __name__ == "__main__":
    main()
