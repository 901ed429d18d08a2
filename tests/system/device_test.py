#!/usr/bin/env python3
"""A scanner that comes and goes: a host started before its device exists, a device that
vanishes (socat ended, link removed) and comes back at the same COM name, and line noise.
The port server keeps listening and looks for its serial port about once a second."""
import os
import random
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import morvik_system as ms  # noqa: E402

ARGS = None
MODE = "baud=9600 parity=N data=8 stop=1"
# COM numbers of this program alone (other test programs link 20-23, 30-35, 40-42 and 236-250).
COM_LATE = 50
COM_REPLUG = 51
COM_NOISE = 52
COM_IDLE = 53
# How long the noise test floods the line (the report's "minute of noise": 60).
NOISE_SECONDS = float(os.environ.get("MORVIK_NOISE_SECONDS", "15"))

NO_PORT = "Port server: no serial port opens (sections Com1 to Com16 of Morvik.cfg); trying again every second."


def settings(com):
    return "COM%d: %s" % (com, MODE)


def opened(com):
    return "Port server: serial port Com1 (COM%d) opened; reading barcodes." % com


def lost(com):
    return "Port server: serial port Com1 (COM%d) lost; trying again every second." % com


def report(text):
    print(text, file=sys.stderr, flush=True)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class DeviceTest(unittest.TestCase):
    def host(self, tcp_port, com, kesto=None):
        h = ms.Host(ARGS.host, tcp_port, {1: settings(com)}, ("--seconds", "300"), name="holder", kesto=kesto)
        self.addCleanup(h.close)
        h.wait_ready()
        ms.wait_listener(tcp_port)
        ms.wait_clients(tcp_port, 1)
        return h

    def cable(self, com):
        c = ms.SerialCable(com).start()
        self.addCleanup(c.stop)
        return c

    def cpu_share(self, pid, seconds):
        """The share of one core the process used over the next seconds (the stimulus is time)."""
        before, start = ms.cpu_seconds(pid), time.monotonic()
        time.sleep(seconds)
        return (ms.cpu_seconds(pid) - before) / (time.monotonic() - start)

    def scan_delivered(self, cable, host, code, timeout=15):
        """Scans code once (a pty keeps the bytes until the port is opened) and waits for it
        in the host; the time of the scan."""
        sent = cable.scan(code)
        host.wait_event(code, timeout=timeout)
        return sent

    def test_host_started_before_its_device_reads_it_once_it_appears(self):
        ms.remove_com_link(COM_LATE)
        tcp_port = ms.free_tcp_port()
        h = self.host(tcp_port, COM_LATE)
        wait_for(lambda: ms.log_texts(h.dir) == [NO_PORT], 10, "the missing port's log line")
        idle = self.cpu_share(h.unix_pid, 5)
        report("holder CPU while no device is there: %.1f %% of a core" % (idle * 100))
        self.assertLess(idle, 0.25, "the holder spins while no device is there")

        cable = self.cable(COM_LATE)
        appeared = time.time()
        first = self.scan_delivered(cable, h, "LATE-1")
        event = h.events()[-1]
        report("device appeared -> first barcode in the host: %.0f ms" % ((event.epoch_ms / 1000.0 - appeared) * 1000))
        self.assertLess(event.epoch_ms / 1000.0 - appeared, 10, "the late device took too long")
        self.assertGreaterEqual(event.epoch_ms, int(first * 1000) - 1)
        self.assertEqual(cable.holders(), {h.unix_pid})
        self.assertEqual(ms.log_texts(h.dir), [NO_PORT, opened(COM_LATE)])
        self.assertEqual(h.barcodes(), ["LATE-1"])

    def test_device_that_goes_away_and_comes_back_is_read_again(self):
        tcp_port = ms.free_tcp_port()
        cable = self.cable(COM_REPLUG)
        h = self.host(tcp_port, COM_REPLUG)
        wait_for(lambda: cable.holders() == {h.unix_pid}, 10, "the holder to open the port")
        cable.scan("BEFORE")
        h.wait_event("BEFORE")
        quiet = self.cpu_share(h.unix_pid, 5)

        cable.stop()  # socat ends, the link goes
        wait_for(lambda: lost(COM_REPLUG) in ms.log_texts(h.dir), 10, "the lost port's log line")
        absent = self.cpu_share(h.unix_pid, 5)
        report("holder CPU: quiet port %.1f %%, device gone %.1f %% of a core" % (quiet * 100, absent * 100))
        self.assertLess(absent, max(0.25, 2 * quiet), "the holder spins while the device is gone")

        cable.start()  # the same COM name again
        back = time.time()
        self.scan_delivered(cable, h, "AFTER")
        event = h.events()[-1]
        report("device back -> first barcode in the host: %.0f ms" % ((event.epoch_ms / 1000.0 - back) * 1000))
        self.assertEqual(h.barcodes(), ["BEFORE", "AFTER"])
        self.assertEqual(ms.log_texts(h.dir), [lost(COM_REPLUG), opened(COM_REPLUG)])

    def test_idle_holder_costs_no_more_in_fast_mode(self):
        """Figures of the holder's CPU with a quiet port and with no device, paced and fast; a
        busy loop in either would show as a large share."""
        shares = {}
        for mode, kesto in (("paced", None), ("fast", {"FastDelivery": 1})):
            tcp_port = ms.free_tcp_port()
            cable = ms.SerialCable(COM_IDLE).start()
            h = ms.Host(ARGS.host, tcp_port, {1: settings(COM_IDLE)}, ("--seconds", "300"),
                        name="holder-" + mode, kesto=kesto)
            try:
                h.wait_ready()
                wait_for(lambda: cable.holders() == {h.unix_pid}, 10, "the holder to open the port")
                cable.scan("IDLE-" + mode)
                h.wait_event("IDLE-" + mode)
                shares[mode, "quiet port"] = self.cpu_share(h.unix_pid, 5)
                cable.stop()
                wait_for(lambda: lost(COM_IDLE) in ms.log_texts(h.dir), 10, "the lost port's log line")
                shares[mode, "no device"] = self.cpu_share(h.unix_pid, 5)
            finally:
                h.close()
                cable.stop()
        report("holder CPU, share of a core: " + ", ".join(
            "%s %s %.1f %%" % (mode, state, share * 100) for (mode, state), share in sorted(shares.items())))
        for key, share in shares.items():
            self.assertLess(share, 0.25, "%s %s: a busy loop" % key)

    def test_line_noise_keeps_the_holders_memory_bounded(self):
        tcp_port = ms.free_tcp_port()
        cable = self.cable(COM_NOISE)
        h = self.host(tcp_port, COM_NOISE)
        wait_for(lambda: cable.holders() == {h.unix_pid}, 10, "the holder to open the port")
        cable.scan("BEFORE-NOISE")
        h.wait_event("BEFORE-NOISE")
        before = ms.resident_kib(h.unix_pid)
        noise = random.Random(8)
        # Mostly barcode characters with a control byte every few: as many "barcodes" as can be.
        chunk = bytes(noise.choice(b"0123456789\r\n\x00\x1f\xff") for _ in range(4096))
        start = time.monotonic()
        written = 0
        while time.monotonic() - start < NOISE_SECONDS:
            cable.write(chunk)
            written += len(chunk)
        after = ms.resident_kib(h.unix_pid)
        report("holder memory: %d KiB before, %d KiB after %.0f s of noise (%d bytes written)" %
               (before, after, NOISE_SECONDS, written))
        wait_for(lambda: any("barcode queue full" in t for t in ms.log_texts(h.dir)), 30,
                 "the overflow line\n" + h.log())
        self.assertLess(after - before, 64 * 1024, "memory grew with the noise")
        overflow = [t for t in ms.log_texts(h.dir) if "barcode queue full" in t]
        self.assertEqual(len(overflow), 1, h.log())
        self.assertTrue(h.is_running())


def setUpModule():
    ms.use_registration(ARGS.dll)


if __name__ == "__main__":
    ms.unittest_main(globals())
