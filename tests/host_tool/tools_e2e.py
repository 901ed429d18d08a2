#!/usr/bin/env python3
"""The device test as an administrator meets it, and GS1 codes through the whole chain.

morvikhost.exe runs in a directory of its own beside its Morvik.cfg, with the real Morvik.dll
registered in the test's Wine prefix; a socat cable plays the scanner. Cases:
- a GS1 code with GS separators reaches the host's event whole with KeepGroupSeparator=1
  (shown as <GS>, its bytes in hex), and in pieces without the key;
- the summary at the start names the settings file, the TCP port, the ComN entries and the
  keys; the lines the add-in writes to Morvik.log appear while the tool runs;
- a missing registration and a failing Init are explained in words."""
import os
import shutil
import tempfile
import unittest

import morvik_system as kit

ARGS = None
COM = kit.com_numbers("host_tool_e2e")[0]
MODE = "baud=9600 parity=N data=8 stop=1"
GS1 = b"0104607001234567" b"21ABCdef\x1d" b"91EE06\x1d" b"92XYZ"


class ToolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        kit.register_dll(ARGS.dll, "morvik-tools")
        cls.cable = kit.SerialCable(COM).start()

    @classmethod
    def tearDownClass(cls):
        cls.cable.stop()

    def host(self, *options, kesto=None, com=True, machine=True):
        port = kit.free_tcp_port()
        h = kit.Host(ARGS.host, port, {1: kit.settings(COM, MODE)} if com else {}, options, name="tool",
                    machine=machine, kesto=kesto)
        self.addCleanup(h.close)
        return h, port

    def wait_text(self, host, text, timeout=30):
        """Human output: waits until a line contains text."""
        return host._wait_for(lambda f: text in " ".join(f), timeout, repr(text))[2]

    def serving(self, host, port):
        # The host holds the port server (it opened the cable) and its own client is in.
        kit.wait_server([host], self.cable, timeout=30)
        kit.wait_clients(port, 1)

    def test_gs1_code_whole_or_in_pieces(self):
        cases = [
            ("KeepGroupSeparator=1", {"KeepGroupSeparator": "1"}, [GS1.decode("latin-1")]),
            ("key missing", None, ["010460700123456721ABCdef", "91EE06", "92XYZ"]),
            ("KeepGroupSeparator=0", {"KeepGroupSeparator": "0"}, ["010460700123456721ABCdef", "91EE06", "92XYZ"]),
        ]
        for name, kesto, expected in cases:
            with self.subTest(name):
                host, port = self.host("--seconds", "60", kesto=kesto)
                host.wait_ready()
                self.serving(host, port)
                self.cable.scan(GS1, b"\r\n")
                for text in expected:
                    host.wait_event(text)
                self.assertEqual(host.barcodes(), expected)
                host.interrupt()
                self.assertEqual(host.wait_exit(), 0, host.output())

    def test_gs_shown_visibly_with_its_bytes(self):
        host, port = self.host("--utf8", "--hex", "--seconds", "60", kesto={"KeepGroupSeparator": "1"},
                               machine=False)
        self.wait_text(host, "Add-in ready")
        self.serving(host, port)
        self.cable.scan(b"21AB\x1d91C", b"\r")
        self.wait_text(host, "Barcode: 21AB<GS>91C")
        self.wait_text(host, "bytes: 32 31 41 42 1D 39 31 43")
        host.interrupt()
        self.assertEqual(host.wait_exit(), 0, host.output())

    def test_summary_and_log_lines(self):
        kesto = {"KeepGroupSeparator": "1", "ConnectionProbe": "maybe"}
        host, port = self.host("--utf8", "--seconds", "60", kesto=kesto, machine=False)
        self.wait_text(host, "Add-in ready")
        out = host.output()
        cfg = "Z:" + host.dir.replace("/", "\\") + "\\Morvik.cfg"
        for line in ["Settings file: " + cfg,
                     "TCP port: %d" % port,
                     "Serial port: Com1 -> " + kit.settings(COM, MODE),
                     "Keys: ListenAddress=127.0.0.1 FastDelivery=0 KeepGroupSeparator=1 ConnectionProbe=1 ReadAllPorts=0 "
                     "SessionPorts=0",
                     "Warning: Settings: ConnectionProbe=maybe is neither 0 nor 1; using 1.",
                     "Log file: Z:" + host.dir.replace("/", "\\") + "\\Morvik.log"]:
            self.assertIn(line, out)
        self.assertLess(out.index("Settings file:"), out.index("Add-in ready"))
        # The same problem, as the add-in wrote it to its log, while the tool runs.
        self.wait_text(host, "Log: ")
        self.wait_text(host, "Settings: ConnectionProbe=maybe is neither 0 nor 1; using 1.")
        # A line another writer adds while the tool sits idle shows too.
        with open(os.path.join(host.dir, "Morvik.log"), "ab") as log:
            log.write(b"13/12/2026 09:00:00 Written while the tool waits.\r\n")
        self.wait_text(host, "Log: 13/12/2026 09:00:00 Written while the tool waits.")
        host.interrupt()
        self.assertEqual(host.wait_exit(), 0, host.output())

    def test_summary_without_a_settings_file(self):
        run_dir = tempfile.mkdtemp(prefix="morvik-tool-")
        self.addCleanup(shutil.rmtree, run_dir, True)
        exe = os.path.join(run_dir, "morvikhost.exe")
        shutil.copy(ARGS.host, exe)
        # Without a Morvik.cfg the add-in takes the default port: held for the whole machine.
        with kit.default_port():
            r = kit.wine(exe, "--utf8", "--seconds", "1", timeout=60)
        out = r.stdout.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, out)
        self.assertIn("Settings file: Z:" + exe[:-len("morvikhost.exe")].replace("/", "\\") +
                      "Morvik.cfg (not found: defaults in effect)", out)
        self.assertIn("TCP port: 2010", out)
        self.assertIn("Serial ports: none configured", out)

    def test_init_failure_is_explained(self):
        host, _ = self.host("--utf8", "--omit", "errorlog", machine=False)
        self.assertEqual(host.wait_exit(), 4, host.output())
        out = host.output()
        self.assertIn("The add-in refused to start: Init failed (0x80004005).", out)
        self.assertIn("It reported nothing to the host", out)

    def test_not_registered_is_explained(self):
        kit.register_dll(ARGS.dll, "morvik-tools", unregister=True)
        try:
            host, _ = self.host("--utf8", "--seconds", "5", machine=False)
            self.assertEqual(host.wait_exit(), 3, host.output())
            out = host.output()
            # A test of both registry views may have left the other bitness's class behind.
            other_only = "AddIn.MorvikAddIn is registered for 32-bit programs only" in out
            if not other_only:
                self.assertIn("AddIn.MorvikAddIn is not registered", out)
                self.assertIn("Register Morvik.dll from an administrator's command prompt:", out)
            # The regsvr32 of the tool's own bitness, on this prefix's Windows.
            tool_bits = kit.pe_bits(ARGS.host)
            with open(os.path.join(os.environ["WINEPREFIX"], "system.reg"), errors="replace") as f:
                windows64 = "#arch=win64" in f.read(4096)
            if not windows64:
                command, hint = "  regsvr32 ", False
            elif tool_bits == 32:
                command, hint = "\\SysWOW64\\regsvr32 ", True
            else:
                command, hint = "\\System32\\regsvr32 ", False
            self.assertIn(command.lower(), out.lower())
            self.assertEqual("the 32-bit regsvr32 in" in out, hint and not other_only, out)
        finally:
            kit.register_dll(ARGS.dll, "morvik-tools")


if __name__ == "__main__":
    kit.unittest_main(globals())
