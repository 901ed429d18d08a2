#!/usr/bin/env python3
"""Payment QR codes with Cyrillic text, from the scanner's cable to the host's event.

A stand-in host holds the port server on a socat cable; its Morvik.cfg sets Encoding. Each
case scans one code and checks the events the host raises:
- ST00012 in UTF-8 with Encoding=utf-8 arrives whole, as text;
- ST00011 in Windows-1251 with Encoding=ansi arrives whole (the prefix's ANSI code page is
  1251);
- without the key the same ST00011 code arrives cut at every Cyrillic byte, as before;
- a byte that is not UTF-8 inside an ST00012 code becomes U+FFFD and the code stays one event;
- with KeepGroupSeparator=1 too, a UTF-8 code with GS separators arrives whole;
- the device test's --hex shows the bytes the scanner sent, in UTF-8 with Encoding=utf-8."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import morvik_system as ms  # noqa: E402  (after the path is set)

ARGS = None
# COM numbers of this program alone (other test programs link 20-23, 30-35, 40-53, 60,
# 70-77 and 236-250).
COM, = ms.com_numbers("e2e_encoding")
MODE = "baud=9600 parity=N data=8 stop=1"

ST00012 = ("ST00012|Name=ООО «Ромашка»|PersonalAcc=40702810900000012345|BankName=ПАО Сбербанк"
           "|BIC=044525225|CorrespAcc=30101810400000000225|Purpose=Оплата по счёту №17 от 13.12.2026"
           "|Sum=150000|PayeeINN=7701234567|LastName=Иванова|FirstName=Алёна")
ST00011 = ("ST00011|Name=ИП Петров Пётр Петрович|PersonalAcc=40802810500000054321"
           "|BankName=АО «Альфа-Банк»|BIC=044525593|CorrespAcc=30101810200000000593"
           "|Purpose=Оплата заказа №42|Sum=99900")


def legacy_pieces(raw):
    """What the cutter makes without the key: runs of bytes 0x20..0x80, read in 1251."""
    return [run.decode("cp1251") for run in re.split(rb"[^\x20-\x80]+", raw) if run]


class EncodingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cable = ms.SerialCable(COM).start()

    @classmethod
    def tearDownClass(cls):
        cls.cable.stop()

    def scan_through_host(self, kesto, raw, expected):
        port = ms.free_tcp_port()
        host = ms.Host(ARGS.host, port, {1: "COM%d: %s" % (COM, MODE)}, ("--seconds", "120"),
                       name="encoding", kesto=kesto)
        self.addCleanup(host.close)
        host.wait_ready()
        ms.wait_server([host], self.cable, timeout=30)
        ms.wait_clients(port, 1)
        self.cable.scan(raw, b"\r\n")
        for text in expected:
            host.wait_event(text)
        # A marker after the code: nothing else of it may still be on its way.
        self.cable.scan(b"END", b"\r")
        host.wait_event("END")
        self.assertEqual(host.barcodes(), expected + ["END"])
        host.interrupt()
        self.assertEqual(host.wait_exit(), 0, host.output())

    def test_payment_codes(self):
        utf8 = ST00012.encode("utf-8")
        cp1251 = ST00011.encode("cp1251")
        broken = utf8.replace("Ромашка".encode("utf-8"), "Ром".encode("utf-8") + b"\xff" + "ашка".encode("utf-8"))
        gs1 = "0104607001234567215Абв".encode("utf-8") + b"\x1d" + "93Где".encode("utf-8")
        cases = [
            ("ST00012, Encoding=utf-8", {"Encoding": "utf-8"}, utf8, [ST00012]),
            ("ST00011, Encoding=ansi", {"Encoding": "ansi"}, cp1251, [ST00011]),
            ("ST00011, no key", None, cp1251, legacy_pieces(cp1251)),
            ("invalid UTF-8 inside", {"Encoding": "utf-8"}, broken, [ST00012.replace("Ромашка", "Ром\ufffdашка")]),
            ("GS kept, utf-8", {"Encoding": "utf-8", "KeepGroupSeparator": "1"}, gs1,
             ["0104607001234567215Абв\x1d93Где"]),
        ]
        self.assertGreater(len(legacy_pieces(cp1251)), 5)
        for name, kesto, raw, expected in cases:
            with self.subTest(name):
                self.scan_through_host(kesto, raw, expected)

    def test_hex_shows_the_scanners_utf8_bytes(self):
        port = ms.free_tcp_port()
        host = ms.Host(ARGS.host, port, {1: "COM%d: %s" % (COM, MODE)}, ("--utf8", "--hex", "--seconds", "120"),
                       name="encoding-hex", machine=False, kesto={"Encoding": "utf-8"})
        self.addCleanup(host.close)
        wait_text = lambda text: host._wait_for(lambda f: text in " ".join(f), 60, repr(text))  # noqa: E731
        wait_text("Add-in ready")
        ms.wait_server([host], self.cable, timeout=30)
        ms.wait_clients(port, 1)
        self.cable.scan("ST00012|Name=При".encode("utf-8"), b"\r")
        wait_text("Barcode: ST00012|Name=При")
        wait_text("bytes: 53 54 30 30 30 31 32 7C 4E 61 6D 65 3D D0 9F D1 80 D0 B8")
        host.interrupt()
        self.assertEqual(host.wait_exit(), 0, host.output())


if __name__ == "__main__":
    ms.unittest_main(globals())
