#!/usr/bin/env python3
"""Settings and log where an installation puts them, through the registered Morvik.dll.

The DLL is registered from C:\\morvik-install\\x86\\, as the installer lays it out, and
morvikhost.exe runs in a folder of its own. Cases:
- no Morvik.cfg beside the program: the installation's one (in the folder above the DLL) is
  read, the summary and Morvik.log say so, and a scan on the port it names reaches the host;
- the file beside the DLL comes before the one above it, the program's own before both;
- a program folder that refuses new files (immutable for the test, as Program Files is for a
  standard user) sends the log to %LOCALAPPDATA%\\Morvik\\Morvik.log, which the summary names
  and whose lines the tool shows."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import morvik_system as ms  # noqa: E402  (after the path is set)

ARGS = None
COM, COM_ABSENT = ms.com_numbers("e2e_install_files")
MODE = "baud=9600 parity=N data=8 stop=1"
FOLDER = "morvik-install"


def win_path(unix):
    return "Z:" + unix.replace("/", "\\")


def write_cfg(path, port, com):
    with open(path, "w", newline="") as f:
        f.write("[Kesto]\r\nPort=%d\r\n[Com1]\r\nSerialPortSettings=COM%d: %s\r\n" % (port, com, MODE))


class RunningHost:
    """morvikhost.exe in its human form, its output collected as it comes."""

    def __init__(self, exe, *options):
        self.proc = subprocess.Popen([ms.WINE_RUN, exe, "--utf8", *options], cwd=os.path.dirname(exe),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.chunks = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stdout.read1(4096), b""):
            self.chunks.append(chunk)

    def output(self):
        return b"".join(self.chunks).decode("utf-8", "replace").replace("\r\n", "\n")

    def wait_text(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while text not in self.output():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("no %r in:\n%s" % (text, self.output()))
            time.sleep(0.05)

    def stop(self):
        """Ctrl+C (Wine turns SIGINT into it): Done, then the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            rc = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            ms.end_process(self.proc)
            raise
        self.reader.join(10)
        self.proc.stdout.close()
        return rc


class InstallFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        cls.install = os.path.join(drive_c, FOLDER)
        cls.register()
        cls.above_cfg = os.path.join(cls.install, "Morvik.cfg")
        cls.beside_cfg = os.path.join(cls.install, "x86", "Morvik.cfg")

    @classmethod
    def register(cls, *options):
        os.makedirs(os.path.join(cls.install, "x86"), exist_ok=True)
        shutil.copy(ARGS.dll, os.path.join(cls.install, "x86", "Morvik.dll"))
        r = ms.wine_system(ms.pe_bits(ARGS.dll), "regsvr32", "/s", *options, "C:\\%s\\x86\\Morvik.dll" % FOLDER)
        if r.returncode != 0:
            raise RuntimeError("regsvr32 %s failed: %d" % (" ".join(options), r.returncode))

    @classmethod
    def tearDownClass(cls):
        cls.register("/u")
        shutil.rmtree(cls.install, ignore_errors=True)

    def setUp(self):
        for path in (self.above_cfg, self.beside_cfg):
            if os.path.exists(path):
                os.unlink(path)
        self.dir = tempfile.mkdtemp(prefix="morvik-install-host-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.exe = os.path.join(self.dir, "morvikhost.exe")
        shutil.copy(ARGS.host, self.exe)

    def run_host(self, *options, timeout=120):
        r = subprocess.run([ms.WINE_RUN, self.exe, "--utf8", *options], cwd=self.dir,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return r.returncode, r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")

    def test_installations_file_without_one_beside_the_program(self):
        port = ms.free_tcp_port()
        write_cfg(self.above_cfg, port, COM)
        with ms.SerialCable(COM) as cable:
            host = RunningHost(self.exe, "--seconds", "120")
            try:
                # The port and the serial port of the installation's file are in use.
                ms.wait_listener(port, timeout=60)
                ms.wait_clients(port, 1, timeout=60)
                cable.scan(b"INSTALLED-CFG")
                host.wait_text("Barcode: INSTALLED-CFG")
            finally:
                rc = host.stop()
        out = host.output()
        self.assertEqual(rc, 0, out)
        cfg = "C:\\%s\\Morvik.cfg" % FOLDER
        self.assertIn("Settings file: %s (the installation's: none beside this program)" % cfg, out)
        self.assertIn("TCP port: %d" % port, out)
        self.assertIn("Barcode: INSTALLED-CFG", out)
        self.assertIn("Settings: no Morvik.cfg beside the program; reading %s." % cfg, ms.log_texts(self.dir))

    def test_order_of_the_files(self):
        beside = "C:\\%s\\x86\\Morvik.cfg" % FOLDER
        own = win_path(os.path.join(self.dir, "Morvik.cfg"))
        cases = [
            ("above only", (self.above_cfg,), "C:\\%s\\Morvik.cfg (the installation's" % FOLDER),
            ("beside the DLL and above", (self.above_cfg, self.beside_cfg), beside + " (the installation's"),
            ("the program's too", (self.above_cfg, self.beside_cfg, os.path.join(self.dir, "Morvik.cfg")),
             own + "\n"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                for path in files:
                    write_cfg(path, ms.free_tcp_port(), COM_ABSENT)
                rc, out = self.run_host("--seconds", "1")
                self.assertEqual(rc, 0, out)
                self.assertIn("Settings file: " + expected, out)

    def test_log_goes_to_local_app_data_when_the_program_folder_refuses_files(self):
        write_cfg(os.path.join(self.dir, "Morvik.cfg"), ms.free_tcp_port(), COM_ABSENT)
        ms.remove_com_link(COM_ABSENT)
        # Root writes into a read-only folder all the same; an immutable one refuses even
        # root, and Wine reports it as access denied, as Windows does to a standard user.
        if subprocess.run(["chattr", "+i", self.dir], capture_output=True).returncode != 0:
            self.skipTest("chattr +i is not possible here")
        self.addCleanup(subprocess.run, ["chattr", "-i", self.dir])
        users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
        for user in os.listdir(users):
            shutil.rmtree(os.path.join(users, user, "AppData", "Local", "Morvik"), ignore_errors=True)

        host = RunningHost(self.exe, "--seconds", "120")
        try:
            # The port server's line about the missing port goes there, and the tool shows it.
            host.wait_text("Log: ")
            host.wait_text("Port server: no serial port opens")
        finally:
            rc = host.stop()
        out = host.output()
        self.assertEqual(rc, 0, out)
        summary = [line for line in out.splitlines() if line.startswith("Log file: ")]
        self.assertEqual(len(summary), 1, out)
        self.assertRegex(summary[0], r"^Log file: C:\\users\\[^\\]+\\AppData\\Local\\Morvik\\Morvik\.log "
                                     r"\(this program's folder takes no files;")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "Morvik.log")))
        path = summary[0].split(" ")[2]
        unix = os.path.join(os.environ["WINEPREFIX"], "drive_c", *path[3:].split("\\"))
        with open(unix, "rb") as f:
            self.assertIn(b"Port server: no serial port opens", f.read())


if __name__ == "__main__":
    ms.unittest_main(globals())
