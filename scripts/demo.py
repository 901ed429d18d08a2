#!/usr/bin/env python3
"""The Morvik demo, without hardware: three stand-in host processes load Morvik.dll under
Wine, a simulated scanner on a pty pair linked as COM3 sends barcodes, every host shows every
barcode, and when the process that holds the port server ends another host takes over.

Run through scripts/demo.sh, which builds everything and makes the private Wine prefix
($WINEPREFIX) this script works in. --interactive: type barcodes yourself."""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import morvik_system as ms  # noqa: E402

COM = 3
SETTINGS = "COM3: baud=9600 parity=N data=8 stop=1"
DEFAULT_TCP_PORT = 2010
HOST_NAMES = ["Host A", "Host B", "Host C"]
DELIVERY_SECONDS = 15


def ean13(first12):
    """The 13 digits with the check digit: weights 1 and 3 from the left."""
    total = sum(int(c) * (3 if i % 2 else 1) for i, c in enumerate(first12))
    return first12 + str((10 - total % 10) % 10)


# A 2D code's text: a payment order of the kind printed on invoices, ~200 characters.
PAYMENT_TEXT = ("ST00012|Name=OOO Morvik Trade|PersonalAcc=40702810900000012345|"
                "BankName=Bank Severny|BIC=044525999|CorrespAcc=30101810400000000999|"
                "Sum=1234550|Purpose=Invoice 2024-118734 for barcode scanners|PayeeINN=7701234567")

SCANS = [
    (ean13("460700123456"), "EAN-13"),
    (ean13("590123412345"), "EAN-13"),
    ("ORD-2024-118734/A1", "Code 128"),
    ("(01)04607001234562(17)251231(10)LOT42", "GS1-128"),
    (PAYMENT_TEXT, "2D code, %d ch" % len(PAYMENT_TEXT)),
    ("96385074", "EAN-8"),
]
AFTER_TAKEOVER = (ean13("460700123457"), "EAN-13")


def say(text=""):
    print(text, flush=True)


def short(text, width=40):
    return text if len(text) <= width else text[:width - 12] + "... (%d ch)" % len(text)


class Demo:
    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="morvik-demo-")
        self.hosts = []
        self.cable = None
        self.latencies = []
        self.faults = []
        self.pid_file = args.pid_file

    def note_pid(self, pid):
        if self.pid_file:
            with open(self.pid_file, "a") as f:
                f.write("%d\n" % pid)

    # --- setting up -------------------------------------------------------------------
    def choose_port(self):
        if self.args.port:
            return self.args.port
        if ms.tcp_port_taken(DEFAULT_TCP_PORT):
            port = ms.free_tcp_port()
            say("TCP port %d is taken on this machine: the demo uses %d instead." % (DEFAULT_TCP_PORT, port))
            return port
        return DEFAULT_TCP_PORT

    def set_up(self):
        dll = os.path.join(self.args.build, "module", "Morvik.dll")
        exe = os.path.join(self.args.build, "tools", "host", "morvikhost.exe")
        say("1. Registering Morvik.dll (regsvr32 in the demo's Wine prefix)")
        path = ms.register_dll(dll, folder="Morvik")
        say("   %s registered as AddIn.MorvikAddIn" % path)

        self.tcp_port = self.choose_port()
        self.cable = ms.SerialCable(COM).start()
        self.note_pid(self.cable.proc.pid)
        say("2. Simulated scanner: a pty pair (socat); its port end is COM3 in the prefix")
        say("   Morvik.cfg beside each host: [Kesto] Port=%d, [Com1] SerialPortSettings=%s"
            % (self.tcp_port, SETTINGS))

        say("3. Starting three stand-in host processes (morvikhost.exe, each in its own folder)")
        sections = {1: SETTINGS}
        for n, name in enumerate(HOST_NAMES):
            host = ms.Host(exe, self.tcp_port, sections, name=name, base_dir=self.dir)
            self.hosts.append(host)
            self.note_pid(host.unix_pid)
            host.wait_ready(timeout=60)
            if n == 0:
                # The first one finds no server and starts it; the others connect to it.
                ms.wait_server([host], self.cable, timeout=30)
                ms.wait_listener(self.tcp_port, timeout=30)
            say("   %s ready (pid %d)" % (name, host.unix_pid))
        ms.wait_clients(self.tcp_port, len(self.hosts), timeout=30)
        holder = ms.find_server(self.hosts, self.cable)
        say("   The port server runs inside %s: it holds COM3 and listens on TCP %d;"
            % (holder.name, self.tcp_port))
        say("   all %d hosts are connected to it." % len(self.hosts))

    # --- scanning -------------------------------------------------------------------
    def header(self, hosts):
        say()
        say("   %-3s %-40s %-17s" % ("#", "barcode", "type") + "".join("%11s" % h.name for h in hosts))

    def scan(self, number, text, kind, hosts):
        """Sends one barcode and waits until every host has shown it; one table row."""
        before = {h: h.event_count() for h in hosts}
        sent = self.cable.scan(text)
        cells = []
        for h in hosts:
            try:
                event = h.wait_event(text, timeout=DELIVERY_SECONDS, since=before[h])
            except ms.HostError:
                cells.append("missing")
                self.faults.append("%s did not show %r" % (h.name, short(text)))
                continue
            latency = ms.latency_ms(event, sent)
            self.latencies.append(latency)
            cells.append("%.0f ms" % latency)
        say("   %-3s %-40s %-17s" % (number, short(text), kind) + "".join("%11s" % c for c in cells))
        return sent

    def run_scans(self):
        say()
        say("4. Scanning %d barcodes. A cell means: that host received exactly this barcode as an" % len(SCANS))
        say("   event, this long after the scanner sent it (serial line -> port server -> TCP ->")
        say("   add-in in each host -> host event)")
        self.header(self.hosts)
        for n, (text, kind) in enumerate(SCANS, 1):
            self.scan(n, text, kind, self.hosts)
        expected = [t for t, _ in SCANS]
        for h in self.hosts:
            if h.barcodes() != expected:
                self.faults.append("%s showed %s, not the scans in order" % (h.name, h.barcodes()))

    def takeover(self):
        holder = ms.find_server(self.hosts, self.cable)
        survivors = [h for h in self.hosts if h is not holder]
        say()
        say("5. Ending %s, which holds the port server (SIGKILL to pid %d, as if it crashed)"
            % (holder.name, holder.unix_pid))
        old = ms.listening_sockets(self.tcp_port)
        killed = time.time()
        holder.kill()
        _, listening = ms.wait_listener(self.tcp_port, timeout=30, old=old)
        new_holder, _ = ms.wait_server(survivors, self.cable, timeout=30)
        self.takeover_ms = (listening - killed) * 1000
        say("   %s took over after %.0f ms: it opened COM3 and listens on TCP %d"
            % (new_holder.name, self.takeover_ms, self.tcp_port))
        ms.wait_clients(self.tcp_port, len(survivors), timeout=30)
        self.header(survivors)
        text, kind = AFTER_TAKEOVER
        self.scan(len(SCANS) + 1, text, kind, survivors)
        self.next_scan_ms = max(e.epoch_ms for h in survivors for e in h.events() if e.data == text) - killed * 1000
        say("   The next scan reached both survivors %.0f ms after the kill." % self.next_scan_ms)
        self.survivors = survivors
        for h in survivors:
            if h.barcodes() != [t for t, _ in SCANS] + [text]:
                self.faults.append("%s showed %s" % (h.name, h.barcodes()))

    def stop_hosts(self, hosts, step=""):
        say()
        say("%sClosing the hosts (Ctrl+C: each host calls Done on the add-in)" % step)
        for h in hosts:
            h.interrupt()
            rc = h.wait_exit(timeout=60)
            done = h.done()
            if done is None or rc != 0:
                self.faults.append("%s ended with exit code %s and no Done" % (h.name, rc))
                continue
            say("   %s: Done returned in %s ms, exit code %d" % (h.name, done[3], rc))

    def summary(self):
        say()
        say("Summary")
        scans = len(SCANS) + 1
        say("   %d hosts, %d barcodes scanned; every host showed every barcode, in order: %s"
            % (len(self.hosts), scans, "no" if self.faults else "yes"))
        if self.latencies:
            say("   scan -> host event: median %.0f ms, max %.0f ms over %d deliveries"
                % (statistics.median(self.latencies), max(self.latencies), len(self.latencies)))
        say("   takeover after the server's process was killed: listening again after %.0f ms,"
            % self.takeover_ms)
        say("   next scan delivered %.0f ms after the kill" % self.next_scan_ms)
        for f in self.faults:
            say("   FAULT: " + f)

    # --- interactive ----------------------------------------------------------------
    def interactive(self):
        say()
        say("Type a barcode and press Enter: the simulated scanner sends it to COM3 and every host")
        say("shows it. Printable ASCII only. '/kill' ends the process holding the port server.")
        say("An empty line or Ctrl+D ends the demo.")
        hosts = list(self.hosts)
        number = 0
        shown_for = None  # the hosts the last table header named
        while True:
            try:
                line = input("barcode> ")
            except EOFError:
                say()
                break
            if not line:
                break
            if line.strip() == "/kill":
                if len(hosts) < 2:
                    say("   Only one host is left; keeping it.")
                    continue
                holder = ms.find_server(hosts, self.cable)
                old = ms.listening_sockets(self.tcp_port)
                killed = time.time()
                holder.kill()
                hosts.remove(holder)
                _, listening = ms.wait_listener(self.tcp_port, timeout=30, old=old)
                new_holder, _ = ms.wait_server(hosts, self.cable, timeout=30)
                ms.wait_clients(self.tcp_port, len(hosts), timeout=30)
                say("   %s killed; %s took over after %.0f ms." %
                    (holder.name, new_holder.name, (listening - killed) * 1000))
                continue
            if any(not (0x20 <= ord(c) < 0x7F) for c in line) or len(line) > 1023:
                say("   Only printable ASCII characters, at most 1023 of them.")
                continue
            number += 1
            if shown_for != hosts:
                self.header(hosts)
                shown_for = list(hosts)
            self.scan(number, line, "typed", hosts)
        self.stop_hosts(hosts)

    def close(self):
        for h in self.hosts:
            h.close()
        if self.cable:
            self.cable.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the build directory")
    parser.add_argument("--interactive", action="store_true", help="type the barcodes yourself")
    parser.add_argument("--port", type=int, help="TCP port of the port server (default 2010)")
    parser.add_argument("--pid-file", help="each started process's pid is added to this file")
    args = parser.parse_args()
    if not os.environ.get("WINEPREFIX"):
        sys.exit("demo.py: run it through scripts/demo.sh (WINEPREFIX is not set)")

    demo = Demo(args)
    try:
        demo.set_up()
        if args.interactive:
            demo.interactive()
        else:
            demo.run_scans()
            demo.takeover()
            demo.stop_hosts(demo.survivors, "6. ")
            demo.summary()
    except ms.HostError as e:
        demo.faults.append(str(e))
        say("FAULT: %s" % e)
    except KeyboardInterrupt:
        say("\nInterrupted.")
        return 130
    finally:
        demo.close()
    return 1 if demo.faults else 0


if __name__ == "__main__":
    sys.exit(main())
