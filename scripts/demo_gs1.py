#!/usr/bin/env python3
"""Demo step: a GS1 DataMatrix marking code with GS separators, scanned once with
KeepGroupSeparator=1 (it arrives whole) and once without the key (it arrives in pieces).

Called by the demo as gs1_step(...), or on its own inside a private Wine prefix made by the
caller ($WINEPREFIX, see scripts/wine-prefix.sh):
    python3 scripts/demo_gs1.py --build build [--register]"""
import os
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import morvik_system as ms  # noqa: E402

GS = "\x1d"
# A product-marking code: GTIN (01), serial (21), then after GS the check key (91) and the
# signature (92), the way 2D scanners send it.
MARKING_CODE = "0104607001234567" "21Nk6xZ8bT4Qm" + GS + "91EE06" + GS + "92dGhR7pK2sWqYv1Lc9XuJ0aBn3="
GS1_COM = 5
GS1_FAULT = "the GS1 marking code did not arrive whole with the key and cut without it"


def shown(text):
    return text.replace(GS, "<GS>")


def gs1_step(exe, say=print, base_dir=None, note_pid=None, com=GS1_COM):
    """Scans MARKING_CODE through a host of its own, with and without KeepGroupSeparator=1.
    True when the key kept the code whole and its absence cut it at each GS."""
    say("GS1 marking code, sent by the scanner as: %s  (GS = 0x1D)" % shown(MARKING_CODE))
    ok = True
    with ms.SerialCable(com) as cable:
        if note_pid:
            note_pid(cable.proc.pid)
        for label, kesto, expected in [
                ("KeepGroupSeparator=1", {"KeepGroupSeparator": "1"}, [MARKING_CODE]),
                ("without the key", {}, MARKING_CODE.split(GS))]:
            port = ms.free_tcp_port()
            with ms.Host(exe, port, {1: "COM%d: baud=9600 parity=N data=8 stop=1" % com},
                         ("--seconds", "60"), name="GS1 host", base_dir=base_dir, kesto=kesto) as host:
                if note_pid:
                    note_pid(host.unix_pid)
                host.wait_ready(timeout=60)
                ms.wait_server([host], cable, timeout=30)
                ms.wait_clients(port, 1)
                cable.scan(MARKING_CODE.encode("latin-1"), b"\r\n")
                try:
                    for text in expected:
                        host.wait_event(text, timeout=15)
                except ms.HostError:
                    pass
                got = host.barcodes()
                host.interrupt()
                host.wait_exit(timeout=30)
            say("  %-22s %d event(s):" % (label, len(got)))
            for text in got:
                say("    %s" % shown(text))
            ok = ok and got == expected
    say("  whole with the key, in pieces without it: %s" % ("yes" if ok else "NO"))
    return ok


def main():
    from demo_alone import run_alone
    return run_alone(__doc__.splitlines()[0], "gs1",
                     lambda exe, base: [] if gs1_step(exe, base_dir=base) else [GS1_FAULT])


if __name__ == "__main__":
    sys.exit(main())
