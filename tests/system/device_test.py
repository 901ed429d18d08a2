#!/usr/bin/env python3
"""A scanner that comes and goes: a host started before its device exists, a device that
vanishes (socat ended, link removed) and comes back at the same COM name, and line noise.
The port server keeps listening and looks for its serial port about once a second."""
import os
import random
import time
import unittest

import morvik_system as kit

ARGS = None
MODE = "baud=9600 parity=N data=8 stop=1"
COM_LATE, COM_REPLUG, COM_NOISE, COM_IDLE = kit.com_numbers("system_device")
# How long the noise test floods the line once the queue is full.
NOISE_SECONDS = float(os.environ.get("MORVIK_NOISE_SECONDS", "10"))
# A window over which the holder's CPU is measured: a busy loop shows as most of a core in it
# (half of one beside a CPU hog), an idle holder as a few ticks.
CPU_WINDOW = 2.0
# Growth of the holder's private memory allowed while its queue is full: its heap settling,
# plus a little per barcode (a leaked allocation per barcode is at least 16 bytes).
SETTLE_KB = 128
LEAK_BYTES_PER_BARCODE = 4

NO_PORT = "Port server: no serial port opens (sections Com1 to Com16 of Morvik.cfg); trying again every second."


def opened(com):
    return "Port server: serial port Com1 (COM%d) opened; reading barcodes." % com


def lost(com):
    return "Port server: serial port Com1 (COM%d) lost; trying again every second." % com


class DeviceTest(unittest.TestCase):
    def host(self, tcp_port, com, kesto=None):
        h = kit.Host(ARGS.host, tcp_port, {1: kit.settings(com, MODE)}, ("--seconds", "300"), name="holder", kesto=kesto)
        self.addCleanup(h.close)
        h.wait_ready()
        kit.wait_listener(tcp_port)
        kit.wait_clients(tcp_port, 1)
        return h

    def cable(self, com):
        c = kit.SerialCable(com).start()
        self.addCleanup(c.stop)
        return c

    def cpu_share(self, pid, seconds=CPU_WINDOW):
        """The share of one core the process used over the next seconds (the stimulus is time)."""
        before, start = kit.cpu_seconds(pid), time.monotonic()
        time.sleep(seconds)
        return (kit.cpu_seconds(pid) - before) / (time.monotonic() - start)

    def scan_delivered(self, cable, host, code, timeout=15):
        """Scans code once (a pty keeps the bytes until the port is opened) and waits for it
        in the host; the time of the scan."""
        sent = cable.scan(code)
        host.wait_event(code, timeout=timeout)
        return sent

    def test_host_started_before_its_device_reads_it_once_it_appears(self):
        kit.remove_com_link(COM_LATE)
        tcp_port = kit.free_tcp_port()
        h = self.host(tcp_port, COM_LATE)
        kit.wait_until(lambda: kit.log_texts(h.dir) == [NO_PORT], 30, "the missing port's log line")
        idle = self.cpu_share(h.unix_pid)
        kit.report("holder CPU while no device is there: %.1f %% of a core" % (idle * 100))
        self.assertLess(idle, 0.25, "the holder spins while no device is there")

        cable = self.cable(COM_LATE)
        appeared = time.time()
        first = self.scan_delivered(cable, h, "LATE-1")
        event = h.events()[-1]
        kit.report("device appeared -> first barcode in the host: %.0f ms" % ((event.epoch_ms / 1000.0 - appeared) * 1000))
        self.assertLess(event.epoch_ms / 1000.0 - appeared, 30, "the late device took too long")
        self.assertGreaterEqual(event.epoch_ms, int(first * 1000) - 1)
        self.assertEqual(cable.holders(), {h.unix_pid})
        self.assertEqual(kit.log_texts(h.dir), [NO_PORT, opened(COM_LATE)])
        self.assertEqual(h.barcodes(), ["LATE-1"])

    def test_device_that_goes_away_and_comes_back_is_read_again(self):
        tcp_port = kit.free_tcp_port()
        cable = self.cable(COM_REPLUG)
        h = self.host(tcp_port, COM_REPLUG)
        kit.wait_until(lambda: cable.holders() == {h.unix_pid}, 30, "the holder to open the port")
        cable.scan("BEFORE")
        h.wait_event("BEFORE")
        quiet = self.cpu_share(h.unix_pid)

        cable.stop()  # socat ends, the link goes
        kit.wait_until(lambda: lost(COM_REPLUG) in kit.log_texts(h.dir), 30, "the lost port's log line")
        absent = self.cpu_share(h.unix_pid)
        kit.report("holder CPU: quiet port %.1f %%, device gone %.1f %% of a core" % (quiet * 100, absent * 100))
        self.assertLess(absent, max(0.25, 2 * quiet), "the holder spins while the device is gone")

        cable.start()  # the same COM name again
        back = time.time()
        self.scan_delivered(cable, h, "AFTER")
        event = h.events()[-1]
        kit.report("device back -> first barcode in the host: %.0f ms" % ((event.epoch_ms / 1000.0 - back) * 1000))
        self.assertEqual(h.barcodes(), ["BEFORE", "AFTER"])
        self.assertEqual(kit.log_texts(h.dir), [lost(COM_REPLUG), opened(COM_REPLUG)])

    def test_idle_holder_costs_no_more_in_fast_mode(self):
        """Figures of the holder's CPU with a quiet port and with no device, paced and fast; a
        busy loop in either would show as a large share."""
        shares = {}
        for mode, kesto in (("paced", None), ("fast", {"FastDelivery": 1})):
            tcp_port = kit.free_tcp_port()
            cable = kit.SerialCable(COM_IDLE).start()
            h = kit.Host(ARGS.host, tcp_port, {1: kit.settings(COM_IDLE, MODE)}, ("--seconds", "300"),
                        name="holder-" + mode, kesto=kesto)
            try:
                h.wait_ready()
                kit.wait_until(lambda: cable.holders() == {h.unix_pid}, 30, "the holder to open the port")
                cable.scan("IDLE-" + mode)
                h.wait_event("IDLE-" + mode)
                shares[mode, "quiet port"] = self.cpu_share(h.unix_pid)
                cable.stop()
                kit.wait_until(lambda: lost(COM_IDLE) in kit.log_texts(h.dir), 30, "the lost port's log line")
                shares[mode, "no device"] = self.cpu_share(h.unix_pid)
            finally:
                h.close()
                cable.stop()
        kit.report("holder CPU, share of a core: " + ", ".join(
            "%s %s %.1f %%" % (mode, state, share * 100) for (mode, state), share in sorted(shares.items())))
        for key, share in shares.items():
            self.assertLess(share, 0.25, "%s %s: a busy loop" % key)
        # Fast mode adds no polling of its own: at most a tenth of a core above paced.
        for state in ("quiet port", "no device"):
            self.assertLess(shares["fast", state], shares["paced", state] + 0.1,
                            "fast mode, %s: %.1f %% of a core against %.1f %% paced" %
                            (state, shares["fast", state] * 100, shares["paced", state] * 100))

    def test_line_noise_keeps_the_holders_memory_bounded(self):
        tcp_port = kit.free_tcp_port()
        cable = self.cable(COM_NOISE)
        h = self.host(tcp_port, COM_NOISE)
        kit.wait_until(lambda: cable.holders() == {h.unix_pid}, 30, "the holder to open the port")
        cable.scan("BEFORE-NOISE")
        h.wait_event("BEFORE-NOISE")
        noise = random.Random(8)
        # Mostly barcode characters with a control byte every few: as many "barcodes" as can be.
        chunk = bytes(noise.choice(b"0123456789\r\n\x00\x1f\xff") for _ in range(4096))
        started = time.monotonic()
        written = len(kit.send_until(cable, lambda: chunk, kit.overflows_queue))
        kit.wait_cable_drained(cable)
        full = kit.proc_status(h.unix_pid)["RssAnon"]
        full_since = time.monotonic()
        more = len(kit.send_until(cable, lambda: chunk,
                                  lambda _: time.monotonic() - full_since >= NOISE_SECONDS))
        kit.wait_cable_drained(cable)
        noise_seconds = time.monotonic() - started
        after = kit.proc_status(h.unix_pid)["RssAnon"]
        barcodes = more // 4096 * len(kit.cut_barcodes(chunk))
        kit.report("holder private memory: %d KiB once the queue overflowed, %d KiB after %.0f s more "
                   "noise (%d bytes, about %d barcodes; %+.1f bytes per barcode)" %
                   (full, after, NOISE_SECONDS, more, barcodes, (after - full) * 1024.0 / max(1, barcodes)))
        self.assertLess(after - full, SETTLE_KB + LEAK_BYTES_PER_BARCODE * barcodes / 1024.0,
                        "memory grew with the noise")
        # The episode is logged once it has ended, a second after the last drop.
        kit.wait_until(lambda: kit.queue_overflowed(h), 30, "the overflow's log line\n" + h.log())
        overflow = [t for t in kit.log_texts(h.dir) if "barcode queue full" in t]
        # One line per episode, not per dropped barcode: an episode ends after a second without
        # drops, so a stalled reader on a loaded machine may split the noise, at most once per
        # second of it.
        self.assertLessEqual(len(overflow), 1 + noise_seconds, h.log())
        kit.report("overflow episodes logged: %d in %.0f s of noise (%d bytes)" %
                   (len(overflow), noise_seconds, written + more))
        self.assertTrue(h.is_running())


def setUpModule():
    kit.use_registration(ARGS.dll)


if __name__ == "__main__":
    kit.unittest_main(globals())
