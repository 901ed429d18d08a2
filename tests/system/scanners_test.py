#!/usr/bin/env python3
"""A till with more than one scanner, and a scanner found by its USB identity: ReadAllPorts
reads two ptys at once (without it only the first), and a device entered in the prefix's
registry the way Windows keeps it is read by its id, then moved to another COM number and
read again without an edit; morvikhost --ports lists it."""
import os
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import morvik_system as ms  # noqa: E402
from morvik_system import report, wait_until  # noqa: E402

ARGS = None
MODE = "baud=9600 parity=N data=8 stop=1"
COM_HANDHELD, COM_PRESENTATION, COM_BEFORE_MOVE, COM_AFTER_MOVE = ms.com_numbers("system_scanners")
# Barcodes each of the two scanners sends in the run where both scan at once.
PER_SCANNER = 200

DEVICE_ID = "VID_5CA9&PID_0017"
INSTANCE = "USB\\%s\\MORVIK0017" % DEVICE_ID
ENUM_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\" + INSTANCE
SERIALCOMM_KEY = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM"
SERIALCOMM_VALUE = "\\Device\\MorvikTestScanner0017"


def reg(*args):
    r = ms.wine("reg", *args)
    if r.returncode != 0:
        raise RuntimeError("reg %s failed: %s" % (" ".join(args), (r.stdout + r.stderr).decode("utf-8", "replace")))


def plug_device(com):
    """What Windows keeps for a USB serial device at COM<com>, and that it is present."""
    reg("add", ENUM_KEY, "/v", "ClassGUID", "/d", "{4d36e978-e325-11ce-bfc1-08002be10318}", "/f")
    reg("add", ENUM_KEY, "/v", "FriendlyName", "/d", "Morvik Test Scanner (COM%d)" % com, "/f")
    reg("add", ENUM_KEY + "\\Device Parameters", "/v", "PortName", "/d", "COM%d" % com, "/f")
    reg("add", SERIALCOMM_KEY, "/v", SERIALCOMM_VALUE, "/d", "COM%d" % com, "/f")


def remove_device():
    ms.wine("reg", "delete", SERIALCOMM_KEY, "/v", SERIALCOMM_VALUE, "/f")
    ms.wine("reg", "delete", ENUM_KEY, "/f")


def opened(section, device):
    return "Port server: serial port %s (%s) opened; reading barcodes." % (section, device)


class ScannersTest(unittest.TestCase):
    def cable(self, com):
        c = ms.SerialCable(com).start()
        self.addCleanup(c.stop)
        return c

    def host(self, sections, kesto=None):
        tcp_port = ms.free_tcp_port()
        h = ms.Host(ARGS.host, tcp_port, sections, ("--seconds", "300"), name="till", kesto=kesto)
        self.addCleanup(h.close)
        h.wait_ready()
        ms.wait_listener(tcp_port)
        return h

    def test_read_all_ports_reads_two_scanners_scanning_at_once(self):
        handheld = self.cable(COM_HANDHELD)
        presentation = self.cable(COM_PRESENTATION)
        h = self.host({1: "COM%d: %s" % (COM_HANDHELD, MODE), 2: "COM%d: %s" % (COM_PRESENTATION, MODE)},
                      kesto={"ReadAllPorts": 1, "FastDelivery": 1})
        wait_until(lambda: handheld.holders() == {h.unix_pid} and presentation.holders() == {h.unix_pid}, 15,
                 "the till to open both ports")

        sent = {"H": ["H%06d" % i for i in range(PER_SCANNER)], "P": ["P%06d" % i for i in range(PER_SCANNER)]}

        def scan_whole(cable, codes):
            for code in codes:
                cable.scan(code)

        def scan_bytewise(cable, codes):
            # Byte by byte: the two lines' bytes reach the reader as interleaved as they can.
            for code in codes:
                for byte in (code + "\r").encode("ascii"):
                    cable.write(bytes([byte]))

        threads = [threading.Thread(target=scan_whole, args=(handheld, sent["H"])),
                   threading.Thread(target=scan_bytewise, args=(presentation, sent["P"]))]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        wait_until(lambda: h.event_count() >= 2 * PER_SCANNER, 120,
                 "every barcode (%d of %d so far)" % (h.event_count(), 2 * PER_SCANNER))
        took = time.monotonic() - start
        got = h.barcodes()
        from_h = [b for b in got if b.startswith("H")]
        from_p = [b for b in got if b.startswith("P")]
        mixed = [b for b in got if b not in set(sent["H"]) | set(sent["P"])]
        report("two scanners at once: %d + %d sent, %d received (%d handheld, %d presentation), "
               "%d mixed or unknown, %d lost, in %.1f s" %
               (PER_SCANNER, PER_SCANNER, len(got), len(from_h), len(from_p), len(mixed),
                2 * PER_SCANNER - len(got), took))
        self.assertEqual(mixed, [])
        # Each scanner's barcodes whole and in its order; the two interleave as they came.
        self.assertEqual(from_h, sent["H"])
        self.assertEqual(from_p, sent["P"])
        self.assertEqual(len(got), 2 * PER_SCANNER)
        texts = ms.log_texts(h.dir)
        self.assertIn(opened("Com1", "COM%d" % COM_HANDHELD), texts)
        self.assertIn(opened("Com2", "COM%d" % COM_PRESENTATION), texts)

    def test_without_the_key_only_the_first_port_that_opens_is_read(self):
        first = self.cable(COM_HANDHELD)
        second = self.cable(COM_PRESENTATION)
        h = self.host({1: "COM%d: %s" % (COM_HANDHELD, MODE), 2: "COM%d: %s" % (COM_PRESENTATION, MODE)})
        wait_until(lambda: first.holders() == {h.unix_pid}, 15, "the till to open the first port")
        first.scan("FIRST-1")
        h.wait_event("FIRST-1")
        second.scan("SECOND-1")
        first.scan("FIRST-2")
        h.wait_event("FIRST-2")
        self.assertEqual(h.barcodes(), ["FIRST-1", "FIRST-2"])
        self.assertEqual(second.holders(), set())

    def test_device_found_by_its_id_and_again_after_a_move(self):
        remove_device()
        self.addCleanup(remove_device)
        before = self.cable(COM_BEFORE_MOVE)
        plug_device(COM_BEFORE_MOVE)
        h = self.host({1: "%s: %s" % (DEVICE_ID.lower(), MODE)})
        wait_until(lambda: before.holders() == {h.unix_pid}, 15, "the till to find the device\n" + h.log())
        before.scan("BEFORE-MOVE")
        h.wait_event("BEFORE-MOVE")

        # Unplugged, and plugged into another socket: a new COM number.
        before.stop()
        ms.wine("reg", "delete", SERIALCOMM_KEY, "/v", SERIALCOMM_VALUE, "/f")
        after = self.cable(COM_AFTER_MOVE)
        plug_device(COM_AFTER_MOVE)
        moved = time.time()
        after.scan("AFTER-MOVE")
        h.wait_event("AFTER-MOVE", timeout=30)
        event = h.events()[-1]
        report("device moved to another COM number -> its next barcode in the host: %.0f ms"
               % ((event.epoch_ms / 1000.0 - moved) * 1000))
        self.assertEqual(h.barcodes(), ["BEFORE-MOVE", "AFTER-MOVE"])
        self.assertEqual(after.holders(), {h.unix_pid})
        texts = ms.log_texts(h.dir)
        self.assertIn("Port server: serial port Com1 (%s at COM%d) lost; trying again every second."
                      % (DEVICE_ID.lower(), COM_BEFORE_MOVE), texts)
        self.assertIn(opened("Com1", "%s at COM%d" % (DEVICE_ID.lower(), COM_AFTER_MOVE)), texts)

        # --ports lists it where it is now, with the text to copy.
        r = ms.wine(ARGS.host, "--ports", "--machine")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        rows = [line.split() for line in r.stdout.decode("ascii").splitlines() if line.startswith("PORT ")]
        ports = {ms.field_text(row[3]): (row[4], ms.field_text(row[5]), ms.field_text(row[6]), ms.field_text(row[7]))
                 for row in rows}
        self.assertEqual(ports.get("COM%d" % COM_AFTER_MOVE),
                         ("1", "Morvik Test Scanner (COM%d)" % COM_AFTER_MOVE, INSTANCE,
                          "%s\\MORVIK0017: %s" % (DEVICE_ID, MODE)), ports)
        human = ms.wine(ARGS.host, "--ports").stdout.decode("cp1252", "replace")
        report("morvikhost --ports:\n" + human.rstrip())
        self.assertIn("COM%d\tpresent\tMorvik Test Scanner (COM%d)\t%s\tSerialPortSettings=%s\\MORVIK0017: %s"
                      % (COM_AFTER_MOVE, COM_AFTER_MOVE, INSTANCE, DEVICE_ID, MODE), human)

    def test_device_id_that_matches_nothing_is_one_log_line(self):
        h = self.host({1: "VID_0000&PID_0000: " + MODE})
        line = ("Port server: serial port Com1 (VID_0000&PID_0000) matches no present serial port; "
                "trying again every second.")
        wait_until(lambda: line in ms.log_texts(h.dir), 15, "the log line\n" + h.log())
        # Tried again about once a second; the stimulus is the time of a few attempts.
        time.sleep(3)
        self.assertEqual(ms.log_texts(h.dir).count(line), 1, h.log())


def setUpModule():
    ms.use_registration(ARGS.dll)


if __name__ == "__main__":
    ms.unittest_main(globals())
