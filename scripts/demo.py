#!/usr/bin/env python3
"""The Morvik demo, without hardware, in both delivery modes side by side: two groups of three
stand-in host processes load Morvik.dll under Wine. The paced group's Morvik.cfg has no
FastDelivery key (the default rhythm of 500 ms steps), the fast group's says FastDelivery=1.
Each group has its own simulated scanner (a pty pair linked as COM3 and COM4) and its own
port server; every barcode is scanned on both at once, every host shows every barcode, and
when the processes that hold the port servers end, other hosts take over.

Run through scripts/demo.sh, which builds everything and makes the private Wine prefix
($WINEPREFIX) this script works in. --interactive: type barcodes yourself.

To add a step: write a Demo method that takes no argument and uses self.scan_row() and say(),
and put its name into Demo.STEPS where it belongs."""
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

DEFAULT_TCP_PORT = 2010
HOST_NAMES = ["Host A", "Host B", "Host C"]
DELIVERY_SECONDS = 15
# (name, COM number, extra keys of section Kesto in each host's Morvik.cfg)
MODES = [("paced", 3, {}), ("fast", 4, {"FastDelivery": 1})]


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


def short(text, width=34):
    return text if len(text) <= width else text[:width - 12] + "... (%d ch)" % len(text)


class Group:
    """One delivery mode: its scanner, its TCP port, its hosts and what they showed."""

    def __init__(self, mode, com, kesto):
        self.mode = mode
        self.com = com
        self.kesto = kesto
        self.settings = "COM%d: baud=9600 parity=N data=8 stop=1" % com
        self.cable = None
        self.hosts = []
        self.latencies = []
        self.expected = []  # the barcodes every live host should have shown, in order
        self.takeover_ms = None
        self.next_scan_ms = None

    def holder(self):
        return ms.find_server(self.hosts, self.cable)


class Demo:
    STEPS = ("run_scans", "takeover", "gs1_marking_code", "till", "stop_hosts", "summary")

    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="morvik-demo-")
        self.groups = [Group(*m) for m in MODES]
        self.faults = []  # (kind, text)
        self.pid_file = args.pid_file
        self.number = 0

    def fault(self, kind, text):
        self.faults.append((kind, text))

    def note_pid(self, pid):
        if self.pid_file:
            with open(self.pid_file, "a") as f:
                f.write("%d\n" % pid)

    # --- setting up -------------------------------------------------------------------
    def choose_ports(self):
        wanted = self.args.port or DEFAULT_TCP_PORT
        ports = []
        for n, group in enumerate(self.groups):
            port = wanted + n
            if ms.tcp_port_taken(port) or port in ports:
                free = ms.free_tcp_port()
                say("TCP port %d is taken on this machine: the %s group uses %d instead." % (port, group.mode, free))
                port = free
            ports.append(port)
            group.tcp_port = port

    def set_up(self):
        dll = os.path.join(self.args.build, "module", "Morvik.dll")
        exe = os.path.join(self.args.build, "tools", "host", "morvikhost.exe")
        say("1. Registering Morvik.dll (regsvr32 in the demo's Wine prefix)")
        path = ms.register_dll(dll, folder="Morvik")
        say("   %s registered as AddIn.MorvikAddIn" % path)

        self.choose_ports()
        say("2. Two simulated scanners: pty pairs (socat) whose port ends are COM3 and COM4")
        for g in self.groups:
            g.cable = ms.SerialCable(g.com).start()
            self.note_pid(g.cable.proc.pid)
            keys = "".join(", %s=%s" % kv for kv in g.kesto.items())
            say("   %-5s group: Morvik.cfg [Kesto] Port=%d%s; [Com1] SerialPortSettings=%s"
                % (g.mode, g.tcp_port, keys, g.settings))

        say("3. Starting three stand-in host processes per group (morvikhost.exe, each in its own folder)")
        for g in self.groups:
            for n, name in enumerate(HOST_NAMES):
                host = ms.Host(exe, g.tcp_port, {1: g.settings}, name=name, base_dir=self.dir,
                               kesto=g.kesto)
                g.hosts.append(host)
                self.note_pid(host.unix_pid)
                host.wait_ready(timeout=60)
                if n == 0:
                    # The first one finds no server and starts it; the others connect to it.
                    ms.wait_server([host], g.cable, timeout=30)
                    ms.wait_listener(g.tcp_port, timeout=30)
            ms.wait_clients(g.tcp_port, len(g.hosts), timeout=30)
            say("   %-5s group: %s ready; the port server runs inside %s (COM%d, TCP %d)"
                % (g.mode, ", ".join("%s (pid %d)" % (h.name, h.unix_pid) for h in g.hosts),
                   g.holder().name, g.com, g.tcp_port))

    # --- scanning -------------------------------------------------------------------
    def header(self):
        cols = "".join(" | %-5s" % g.mode + "".join("%9s" % h.name[-6:] for h in g.hosts) for g in self.groups)
        say()
        say("   %-3s %-34s %-15s" % ("#", "barcode", "type") + cols)

    def scan_row(self, text, kind, sent=None):
        """Scans one barcode on every group's scanner at once (unless sent gives each group's
        send time already) and waits until every host has shown it; prints one row with each
        host's latency."""
        self.number += 1
        # Scans already sent may have arrived: then the barcode is looked for among all events.
        before = {id(h): h.event_count() for g in self.groups for h in g.hosts} if sent is None else {}
        if sent is None:
            sent = {}
            for g in self.groups:
                sent[g.mode] = g.cable.scan(text)
        for g in self.groups:
            g.expected.append(text)
        cells = []
        for g in self.groups:
            cells.append(" | %-5s" % "")
            for h in g.hosts:
                try:
                    event = h.wait_event(text, timeout=DELIVERY_SECONDS, since=before.get(id(h), 0))
                except ms.HostError:
                    cells.append("%9s" % "missing")
                    self.fault("delivery", "%s %s did not show %r within %d s" % (
                        g.mode, h.name, short(text), DELIVERY_SECONDS))
                    continue
                latency = ms.latency_ms(event, sent[g.mode])
                g.latencies.append(latency)
                cells.append("%9s" % ("%.0f ms" % latency))
        say("   %-3s %-34s %-15s" % (self.number, short(text), kind) + "".join(cells))

    def run_scans(self):
        say()
        say("4. Scanning %d barcodes on both scanners at once. A cell: that host received exactly" % len(SCANS))
        say("   this barcode as an event, this long after the scanner sent it (serial line -> port")
        say("   server -> TCP -> add-in in each host -> host event)")
        self.header()
        for text, kind in SCANS:
            self.scan_row(text, kind)

    def check_order(self):
        for g in self.groups:
            for h in g.hosts:
                shown = [t for t in h.barcodes() if t in g.expected]
                if shown != [t for t in g.expected if t in shown]:
                    self.fault("order", "%s %s showed the barcodes in another order: %s" % (
                        g.mode, h.name, [short(t, 16) for t in shown]))
                doubled = len(shown) - len(set(shown))
                if doubled > len(g.expected) - len(set(g.expected)):
                    self.fault("order", "%s %s showed a barcode twice" % (g.mode, h.name))

    def kill_holders(self, on_ready=None):
        """Kills each group's port-server process, each on its own clock, then watches both
        groups in one loop, so that neither waits for the other: when its new server listens,
        and when it holds the serial port with every survivor connected. on_ready(group, killed)
        runs the moment a group is ready. Each group's hosts become the survivors."""
        watch = {}
        for g in self.groups:
            watch[g.mode] = {"holder": g.holder(), "old": ms.listening_sockets(g.tcp_port)}
        for g in self.groups:
            w = watch[g.mode]
            w["killed"] = time.time()
            w["holder"].kill()
            g.hosts = [h for h in g.hosts if h is not w["holder"]]
        waiting = list(self.groups)
        deadline = time.monotonic() + 30
        while waiting and time.monotonic() < deadline:
            for g in list(waiting):
                w = watch[g.mode]
                at = time.time()
                if "listening" not in w and ms.listening_sockets(g.tcp_port) - w["old"]:
                    w["listening"] = at
                    g.takeover_ms = (at - w["killed"]) * 1000
                if "listening" in w:
                    at = time.time()
                    holder = ms.find_server(g.hosts, g.cable)
                    if holder and ms.client_connections(g.tcp_port) >= len(g.hosts) \
                            and not ms.pending_accepts(g.tcp_port):
                        w["new"] = holder
                        waiting.remove(g)
                        if on_ready:
                            on_ready(g, w["killed"])
            time.sleep(0.005)
        for g in self.groups:
            w = watch[g.mode]
            w["holder"].close()
            if g in waiting:
                self.fault("takeover", "%s group: no new port server with every survivor connected 30 s "
                           "after the kill" % g.mode)
                continue
            say("   %-5s group: %s killed; %s took over, listening %.0f ms after its kill (TCP %d)"
                % (g.mode, w["holder"].name, w["new"].name, g.takeover_ms, g.tcp_port))
        return not waiting

    def takeover(self):
        say()
        say("5. Ending the processes that hold the port servers (SIGKILL, as if they crashed); each")
        say("   group's next scan is sent as soon as that group's new server is ready")
        text, kind = AFTER_TAKEOVER
        sent, killed = {}, {}

        def scan_when_ready(g, kill_time):
            sent[g.mode] = g.cable.scan(text)
            killed[g.mode] = kill_time

        if not self.kill_holders(scan_when_ready):
            return
        self.header()
        self.scan_row(text, kind, sent=sent)
        for g in self.groups:
            times = [e.epoch_ms for h in g.hosts for e in h.events() if e.data == text]
            if len(times) == len(g.hosts):
                g.next_scan_ms = max(times) - killed[g.mode] * 1000
                say("   %-5s group: the next scan reached both survivors %.0f ms after its kill."
                    % (g.mode, g.next_scan_ms))

    def gs1_marking_code(self):
        import demo_gs1
        say()
        say("6. A GS1 marking code (its own host and scanner on COM%d): KeepGroupSeparator=1 keeps"
            % demo_gs1.GS1_COM)
        say("   the group separators inside the barcode; without the key each one ends a barcode")
        exe = os.path.join(self.args.build, "tools", "host", "morvikhost.exe")
        if not demo_gs1.gs1_step(exe, say=lambda text: say("   " + text), base_dir=self.dir,
                                 note_pid=self.note_pid):
            self.fault("gs1", demo_gs1.GS1_FAULT)

    def till(self):
        import demo_till
        say()
        say("7. A till with two scanners (handheld and presentation, its own host, COM%d and COM%d)"
            % (demo_till.HANDHELD_COM, demo_till.PRESENTATION_COM))
        say("   read at once with ReadAllPorts=1, and a payment QR code in UTF-8 with Encoding=utf-8")
        exe = os.path.join(self.args.build, "tools", "host", "morvikhost.exe")
        for text in demo_till.till_step(exe, say=lambda text: say("   " + text), base_dir=self.dir,
                                        note_pid=self.note_pid):
            self.fault("till", text)

    def stop_hosts(self):
        say()
        say("8. Closing the hosts (Ctrl+C: each host calls Done on the add-in)")
        for g in self.groups:
            for h in g.hosts:
                h.interrupt()
            for h in g.hosts:
                rc = h.wait_exit(timeout=60)
                done = h.done()
                if done is None or rc != 0:
                    self.fault("stop", "%s %s ended with exit code %s%s" % (
                        g.mode, h.name, rc, "" if done else " and no Done"))
                    continue
                say("   %-5s %s: Done returned in %s ms, exit code %d" % (g.mode, h.name, done[3], rc))

    # What each kind of fault says in the summary, and the step that makes it (None: any).
    FAULT_KINDS = [("delivery", "every host showed every barcode", None),
                   ("order", "in order, none twice", None),
                   ("takeover", "a new port server took over in each group", "takeover"),
                   ("gs1", "the GS1 code whole with its key, in pieces without", "gs1_marking_code"),
                   ("till", "the till read both scanners and the UTF-8 QR code whole", "till"),
                   ("stop", "every host stopped cleanly", None), ("error", "no step broke off", None)]

    def summary(self):
        self.check_order()
        say()
        say("Summary: %d barcodes on each group's scanner" % self.number)
        ran = set(Demo.STEPS) if not self.args.interactive else {"run_scans", "takeover"}
        for kind, label, step in self.FAULT_KINDS:
            if step and step not in ran:
                continue
            count = sum(1 for k, _ in self.faults if k == kind)
            say("   %-58s %s" % (label + ":", "yes" if not count else "NO (%d, below)" % count))
        say("   %-6s %-36s %-34s %s" % ("mode", "scan -> host event", "takeover: listening again",
                                        "next scan, last survivor"))
        for g in self.groups:
            lat = ("median %.0f ms, max %.0f ms (%d)" % (statistics.median(g.latencies), max(g.latencies),
                                                         len(g.latencies)) if g.latencies else "-")
            take = "%.0f ms after its kill" % g.takeover_ms if g.takeover_ms is not None else "-"
            nxt = "%.0f ms after its kill" % g.next_scan_ms if g.next_scan_ms is not None else "-"
            say("   %-6s %-36s %-34s %s" % (g.mode, lat, take, nxt))
        for kind, text in self.faults:
            say("   FAULT (%s): %s" % (kind, text))

    # --- interactive ----------------------------------------------------------------
    def interactive(self):
        say()
        say("Type a barcode and press Enter: both simulated scanners send it and every host of both")
        say("groups shows it. Printable ASCII only. '/kill' ends the processes holding the port")
        say("servers. An empty line or Ctrl+D ends the demo.")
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
                if any(len(g.hosts) < 2 for g in self.groups):
                    say("   Only one host is left in a group; keeping it.")
                    continue
                self.kill_holders()
                continue
            if any(not (0x20 <= ord(c) < 0x7F) for c in line) or len(line) > 1023:
                say("   Only printable ASCII characters, at most 1023 of them.")
                continue
            hosts = [h for g in self.groups for h in g.hosts]
            if shown_for != hosts:
                self.header()
                shown_for = hosts
            self.scan_row(line, "typed")
        self.stop_hosts()
        self.summary()

    def close(self):
        for g in self.groups:
            for h in g.hosts:
                h.close()
            if g.cable:
                g.cable.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the build directory")
    parser.add_argument("--interactive", action="store_true", help="type the barcodes yourself")
    parser.add_argument("--port", type=int,
                        help="TCP port of the paced group's port server (default 2010; the fast group uses the next)")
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
            for step in Demo.STEPS:
                getattr(demo, step)()
    except ms.HostError as e:
        demo.fault("error", str(e))
        say("FAULT: %s" % e)
    except KeyboardInterrupt:
        say("\nInterrupted.")
        return 130
    finally:
        demo.close()
    return 1 if demo.faults else 0


if __name__ == "__main__":
    sys.exit(main())
