#!/usr/bin/env python3
"""Init, Done and scan -> event of the 32-bit and the 64-bit Morvik.dll side by side in one
win64 prefix ($WINEPREFIX, made by the caller): per bitness, a stand-in host alone on a
simulated scanner (it holds the port server), ROUNDS times: READY (host start to the end of
Init, in the host's own clock), SCANS scans one at a time (wall clock from the write to the
event), Done as the host's DONE line reports it. Prints one table; asserts nothing.

The hosts are paced: a scan written right after the last event would meet the threads' 500 ms
cycles always at the same phase, so each waits a random pause first (the same seed for both
bitnesses).

    bench/bitness.py --host build-x64/tools/host/morvikhost.exe --dll build-x64/module/Morvik.dll \\
                     --host32 build/tools/host/morvikhost.exe --dll32 build/module/Morvik.dll
"""
import argparse
import os
import random
import statistics
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import morvik_system as ms  # noqa: E402

ROUNDS = 5
SCANS = 20
COM = 45
# Longer than the serial reader's read-and-sleep cycle (1.2 s), so every phase is met.
PAUSE_S = (0.05, 1.3)
MODE = "baud=9600 parity=N data=8 stop=1"


def figures(values):
    values = sorted(values)
    return "median %6.0f  min %6.0f  max %6.0f  (n=%d)" % (statistics.median(values), values[0],
                                                          values[-1], len(values))


def measure(exe):
    ready, done, latency = [], [], []
    rng = random.Random(45)
    for r in range(ROUNDS):
        with ms.SerialCable(COM) as cable:
            port = ms.free_tcp_port()
            h = ms.Host(exe, port, {1: "COM%d: %s" % (COM, MODE)}, ("--seconds", "300"), name="b%d" % r)
            try:
                _, fields = h.wait_line("READY", timeout=60)
                ready.append(float(fields[1]))
                ms.wait_server([h], cable)
                ms.wait_clients(port, 1)
                for n in range(SCANS):
                    time.sleep(rng.uniform(*PAUSE_S))
                    code = "BENCH-%d-%d" % (r, n)
                    sent = cable.scan(code)
                    latency.append(ms.latency_ms(h.wait_event(code), sent))
                h.interrupt()
                h.wait_exit(timeout=60)
                done.append(float(h.done()[3]))
            finally:
                h.close()
    return ready, done, latency


def main():
    parser = argparse.ArgumentParser()
    for name in ("--host", "--dll", "--host32", "--dll32"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    ms.register_dll(os.path.abspath(args.dll), "morvik-bench-x64")
    ms.register_dll(os.path.abspath(args.dll32), "morvik-bench-x86")
    print("One host holding the port server, %d rounds, %d scans each (ms)" % (ROUNDS, SCANS))
    for bits, exe in ((64, args.host), (32, args.host32)):
        ready, done, latency = measure(os.path.abspath(exe))
        print("%d-bit  start to Init done  %s" % (bits, figures(ready)))
        print("%d-bit  Done                %s" % (bits, figures(done)))
        print("%d-bit  scan -> event       %s" % (bits, figures(latency)))


if __name__ == "__main__":
    main()
