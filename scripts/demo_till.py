#!/usr/bin/env python3
"""Demo step: a till with two scanners, a handheld one on Com1 and a presentation one on Com2
(two simulated scanners), read at once with ReadAllPorts=1, and a payment QR code whose text
is UTF-8 with Cyrillic letters, read with Encoding=utf-8. It says what arrived, whatever the
build does: a build without these keys reads only the first scanner and cuts the QR text at
every byte above 0x80.

Called by the demo as till_step(...), or on its own inside a private Wine prefix made by the
caller ($WINEPREFIX, see scripts/wine-prefix.sh):
    python3 scripts/demo_till.py --build build [--register]"""
import os
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import morvik_system as ms  # noqa: E402

HANDHELD_COM, PRESENTATION_COM = 6, 7
SERIAL_MODE = "baud=9600 parity=N data=8 stop=1"
KESTO = {"ReadAllPorts": 1, "Encoding": "utf-8", "FastDelivery": 1}
# A payment order as banks print it on invoices (ST00012: the text is UTF-8).
PAYMENT_QR = ("ST00012|Name=ООО «Морвик Трейд»|PersonalAcc=40702810900000012345|"
              "BankName=ПАО Банк Северный|BIC=044525999|CorrespAcc=30101810400000000999|"
              "Sum=1234550|Purpose=Оплата по счёту № 118734 за сканеры штрихкодов|PayeeINN=7701234567")
TOGETHER = 20  # barcodes per scanner while both scan at once
WAIT_S = 10
# Entries that do not open are tried about once a second: time for the second one.
SECOND_PORT_S = 5


def shown(text, width=72):
    return text if len(text) <= width else text[:width - 12] + "... (%d ch)" % len(text)


def wait_holder(cable, pid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pid in cable.holders():
            return True
        time.sleep(0.1)
    return False


def arrived(host, before, expected, timeout):
    """The host's barcodes after the first `before` events, once every expected text came or
    the time-out passed (then a short wait for stragglers and pieces)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = host.barcodes()[before:]
        if all(text in got for text in expected):
            return got
        time.sleep(0.05)
    time.sleep(1)
    return host.barcodes()[before:]


def till_step(exe, say=print, base_dir=None, note_pid=None):
    """Runs the till; returns the list of what did not work (empty: all did)."""
    shortfalls = []
    sections = {1: "COM%d: %s" % (HANDHELD_COM, SERIAL_MODE), 2: "COM%d: %s" % (PRESENTATION_COM, SERIAL_MODE)}
    say("Morvik.cfg of the till: [Kesto] %s; [Com1] handheld COM%d, [Com2] presentation COM%d"
        % (", ".join("%s=%s" % kv for kv in KESTO.items()), HANDHELD_COM, PRESENTATION_COM))
    with ms.SerialCable(HANDHELD_COM) as handheld, ms.SerialCable(PRESENTATION_COM) as presentation:
        if note_pid:
            note_pid(handheld.proc.pid)
            note_pid(presentation.proc.pid)
        port = ms.free_tcp_port()
        with ms.Host(exe, port, sections, ("--seconds", "300"), name="Till", base_dir=base_dir,
                     kesto=KESTO) as host:
            if note_pid:
                note_pid(host.unix_pid)
            host.wait_ready(timeout=60)
            keys = [ms.field_text(f[3]) for f in host.lines() if f[0] == "SUMMARY" and len(f) > 3]
            for line in keys:
                if line.startswith("Keys:"):
                    say("the add-in says: " + line)
            ms.wait_server([host], handheld, timeout=30)
            ms.wait_clients(port, 1)
            both = wait_holder(presentation, host.unix_pid, SECOND_PORT_S)
            say("port server reads: handheld COM%d yes, presentation COM%d %s"
                % (HANDHELD_COM, PRESENTATION_COM, "yes" if both else "NO (not opened in %d s)" % SECOND_PORT_S))
            if not both:
                shortfalls.append("the presentation scanner (Com2) was not opened next to the handheld one")

            # One scan on each.
            before = host.event_count()
            one = {"handheld": ("4607001234562", handheld), "presentation": ("4680001234565", presentation)}
            for text, cable in one.values():
                cable.scan(text)
            got = arrived(host, before, [t for t, _ in one.values()], WAIT_S)
            for name, (text, _) in one.items():
                came = text in got
                say("%-12s scanner: %s -> %s" % (name, text, "event" if came else "NO event in %d s" % WAIT_S))
                if not came:
                    shortfalls.append("the %s scanner's barcode did not arrive" % name)

            # Both at once, their bytes interleaved on the two lines.
            codes = {"handheld": ["H%02d-4607001234%03d" % (i, i) for i in range(TOGETHER)],
                     "presentation": ["P%02d-4680001234%03d" % (i, i) for i in range(TOGETHER)]}
            before = host.event_count()
            for a, b in zip(codes["handheld"], codes["presentation"]):
                handheld.write(a[:6].encode())
                presentation.write(b[:6].encode())
                handheld.write(a[6:].encode() + b"\r")
                presentation.write(b[6:].encode() + b"\r")
            everything = codes["handheld"] + codes["presentation"]
            got = arrived(host, before, everything, WAIT_S)
            mixed = [t for t in got if t not in everything]
            counts = []
            for name, sent in codes.items():
                came = [t for t in got if t in sent]
                in_order = came == [t for t in sent if t in came]
                counts.append("%s %d of %d%s" % (name, len(came), len(sent), "" if in_order else " (order BROKEN)"))
                if len(came) < len(sent) or not in_order:
                    shortfalls.append("scanning at once: %s %d of %d%s" % (
                        name, len(came), len(sent), "" if in_order else ", order broken"))
            say("both at once, %d each, bytes interleaved: %s; mixed or cut: %d" % (TOGETHER, ", ".join(counts), len(mixed)))
            if mixed:
                shortfalls.append("scanning at once: %d barcodes mixed or cut, e.g. %r" % (len(mixed), mixed[0]))

            # The payment QR code.
            say("payment QR (UTF-8, %d characters, %d bytes): %s" % (
                len(PAYMENT_QR), len(PAYMENT_QR.encode("utf-8")), shown(PAYMENT_QR)))
            before = host.event_count()
            handheld.scan(PAYMENT_QR.encode("utf-8"))
            got = arrived(host, before, [PAYMENT_QR], WAIT_S)
            if got == [PAYMENT_QR]:
                say("  arrived whole, as one event: yes")
            else:
                say("  arrived whole, as one event: NO; %d event(s):" % len(got))
                for text in got[:8]:
                    say('    "%s"' % shown(text))
                if len(got) > 8:
                    say("    ... and %d more" % (len(got) - 8))
                shortfalls.append("the payment QR code arrived as %d piece(s), not whole" % len(got))
            host.interrupt()
            host.wait_exit(timeout=30)
    say("till with two scanners and a UTF-8 QR code: %s" % ("all as expected" if not shortfalls else
                                                            "%d shortfall(s)" % len(shortfalls)))
    return shortfalls


def main():
    from demo_alone import run_alone
    return run_alone(__doc__.splitlines()[0], "till", lambda exe, base: till_step(exe, base_dir=base))


if __name__ == "__main__":
    sys.exit(main())
