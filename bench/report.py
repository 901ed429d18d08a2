"""The benchmark's table, built from Results: one function per section, the goals last (each
as a ratio of the measured figure to the goal, with its verdict)."""
import statistics

import server_calls
from table import Table, ms_text, pct
from phases import calls, done, fanout, memory, rogue, session, takeover

HOSTS = 3


def build(results, modes):
    t = Table()
    r = Report(t, results, modes)
    for section in (r.latency, r.burst, r.fanout, r.accept, r.takeover, r.idle, r.requests, r.rogue,
                    r.memory, r.done, r.fuzz, r.goals):
        section()
    for f in results.failures:
        t.section("FAILED: " + f)
    return t


def fmt_ms(values, digits=1):
    return ms_text(values, digits) if values else "-"


def median_max(values, unit="ms", digits=0):
    if not values:
        return "-"
    f = "%%.%df" % digits
    return (f + " / " + f + " %s") % (statistics.median(values), max(values), unit)


def ratio_text(value, reference, limit, at_most=True):
    """'0.83 (12.0 / 14.5)' and the verdict: value / reference against limit."""
    if value is None or not reference:
        return "-", None
    q = value / reference
    return "%.2f" % q, (q <= limit if at_most else q >= limit)


class Report:
    def __init__(self, table, results, modes):
        self.t, self.r, self.modes = table, results, modes

    def col(self, name):
        return self.r.get(name)

    def ref(self, column, variant):
        return self.col(column).references.get(variant)

    def ser2net_p(self, p):
        """The faster of ser2net's two set-ups at percentile p (chardelay on and off)."""
        values = [pct(v.clients, p) for v in (self.ref("ser2net", "latency"), self.ref("ser2net", "latency_nodelay"))
                  if v and v.clients]
        return min(values) if values else None

    def fast_events(self):
        lat = self.col("fast").latency
        return (lat.holder + lat.others) if lat else []

    # --- latency ---------------------------------------------------------------------------
    def latency(self):
        t = self.t
        lat_note = t.note(
            "Latency: the scan time is taken just before the barcode and its CR are written to the "
            "scanner end of a socat pty pair; a pty has no baud rate, so no serial wire time is in "
            "any figure (a 13-character barcode at 9600 baud would add 14 ms on a real line). "
            "EVENT = the host's IAsyncEvent::ExternalEvent, stamped by morvikhost with "
            "GetSystemTimeAsFileTime in whole ms (on average 0.5 ms early). TCP client = a Python "
            "socket on the Linux side, stamped by the kernel on receipt (SO_TIMESTAMPNS). ser2net "
            "4.3.11 forwards a twin pty (socat, the same options, 115200 8N1) to as many clients as "
            "the port server has (3 hosts + 1 probe); its scans alternate one by one with the last "
            "mode's, so both run under the same load (one pty cannot be read by two programs at "
            "once). ser2net as configured by default waits 2 characters' time, at least 1 ms, "
            "after each byte before it sends (chardelay); a second instance runs with it off. A "
            "verdict against ser2net uses the faster of the two at each percentile. p99 is the "
            "nearest rank.")
        floor_note = t.note(
            "Wine floor: floorfwd.exe (bench/floor), a minimal forwarder under Wine on twin ptys: "
            "it reads the COM port with overlapped ReadFile, one byte per call with the port "
            "server's time-outs ('byte', sends each line at its CR) or all that comes until 1 ms "
            "passes without a byte ('chunk', sends at once), and writes to its clients with "
            "send(); its first client is a Wine process too, stamping each message with "
            "GetSystemTimePreciseAsFileTime when recv returned. What Wine alone costs, with no "
            "queue, thread hand-over or COM call in the way.")
        t.section("Latency, one scan at a time, 13-character barcodes: p50 / p99 / max %s %s" % (lat_note, floor_note))
        s2n, s2n_off = self.ref("ser2net", "latency"), self.ref("ser2net", "latency_nodelay")
        byte, chunk = self.ref("floor", "latency_byte"), self.ref("floor", "latency_chunk")
        cells = {m: str(self.col(m).latency.scans) for m in self.modes if self.col(m).latency}
        for column, ref, clients in (("ser2net", s2n, HOSTS + 1), ("floor", byte, HOSTS)):
            if ref and ref.clients:
                cells[column] = "%d, beside %s" % (len(ref.clients) // clients, ref.beside)
        t.add("scans (after %d warm-up scans)" % session.WARM_UP, cells)
        ref50, ref99 = self.ser2net_p(50), self.ser2net_p(99)
        for role, key in (("holder", "holder"), ("other hosts", "others")):
            cells = {m: fmt_ms(getattr(self.col(m).latency, key)) for m in self.modes if self.col(m).latency}
            if role == "holder" and byte and byte.wine:
                cells["floor"] = fmt_ms(byte.wine)
            verdict = None
            lat = self.col("fast").latency
            if lat and getattr(lat, key):
                v = getattr(lat, key)
                verdict = pct(v, 50) <= 30 and pct(v, 99) <= 100
                if ref50 and ref99:
                    verdict = verdict and pct(v, 50) <= 1.5 * ref50 and pct(v, 99) <= 1.5 * ref99
            t.add("scan -> EVENT, %s%s" % (role, " (floor: Wine client)" if role == "holder" else ""), cells,
                  "<= 30 / <= 100 ms; <= 1.5 x ser2net", verdict)
        cells = {m: fmt_ms(self.col(m).latency.probe) for m in self.modes if self.col(m).latency}
        cells.update(ser2net=fmt_ms(s2n.clients if s2n else None), floor=fmt_ms(byte.clients if byte else None))
        t.add("scan -> TCP client (ser2net: chardelay on; floor: byte reads)", cells, "reference")
        t.add("scan -> TCP client, ser2net chardelay off; floor chunks",
              {"ser2net": fmt_ms(s2n_off.clients if s2n_off else None),
               "floor": fmt_ms(chunk.clients if chunk else None)}, "reference")
        if chunk and chunk.wine:
            t.add("scan -> Wine client, floor chunks", {"floor": fmt_ms(chunk.wine)}, "")
        lat = self.col("fast").latency
        if lat:
            for name, ref in (("chardelay on", s2n), ("chardelay off", s2n_off)):
                if not (ref and ref.clients):
                    continue
                parts = []
                for key, label in (("holder", "holder"), ("others", "others"), ("probe", "TCP client")):
                    v = getattr(lat, key)
                    if v:
                        parts.append("%s %.1f / %.1f" % (label, pct(v, 50) / pct(ref.clients, 50),
                                                         pct(v, 99) / pct(ref.clients, 99)))
                t.add("fast / ser2net %s, p50 / p99" % name, {"fast": "; ".join(parts)}, "<= 1.5 (the faster)")
        t.add("EVENT - the port server's TCP client (written last)",
              {m: fmt_ms(self.col(m).latency.client_part) for m in self.modes if self.col(m).latency},
              "the hosts' part")
        if lat and lat.probe_long:
            long_cells = {}
            for who, short, long_ in (("fast", lat.probe, lat.probe_long),
                                      ("ser2net", s2n and s2n.clients, s2n and s2n.long),
                                      ("floor", byte and byte.clients, byte and byte.long)):
                if short and long_:
                    extra = statistics.median(long_) - statistics.median(short)
                    long_cells[who] = "%.1f ms; %.0f us/char" % (
                        statistics.median(long_), extra * 1000.0 / (session.LONG_LENGTH - 13))
            t.add("%d-char barcode -> TCP client, median; per extra char" % session.LONG_LENGTH, long_cells,
                  "what reading costs")
        paced = self.col("paced").latency
        if paced and paced.over_floor:
            over = paced.over_floor
            pace_note = t.note(
                "Paced mode: the floor of each scan is the design's rhythm with steps that take no "
                "time (bench/pacing.py): the serial reader's 700 ms read time-out and 500 ms sleep, "
                "the broadcaster's and each send thread's 500 ms wait after a step, each thread "
                "anchored on its delivery of the scan before. measured - floor is what the system "
                "adds: the time its steps take, and a whole period when that makes a scan miss a "
                "step. Below 0: the product no longer waits where the model says it does.")
            t.add("measured - pacing floor: mean / p50 / p99; below 0 %s" % pace_note,
                  {"paced": "%.1f / %.1f / %.1f ms; %d of %d" % (
                      statistics.mean(over), pct(over, 50), pct(over, 99), sum(1 for v in over if v < 0),
                      len(over))}, "")

    # --- burst -----------------------------------------------------------------------------
    def burst(self):
        t = self.t
        t.section("Burst: N barcodes in one write, 3 hosts acknowledging at once (each Continue at once)")
        cells_n, cells_rate, cells_ok, cells_drain, cells_server = {}, {}, {}, {}, {}
        verdict = None
        for m in self.modes:
            b = self.col(m).burst
            if not b:
                continue
            cells_n[m] = str(b.count)
            if b.rates:
                cells_rate[m] = "%.0f (min %.0f)" % (statistics.median(b.rates), min(b.rates))
                cells_drain[m] = "%.2f s" % max(b.drains_s)
            if b.server_drain_s:
                cells_server[m] = "%.2f s = %.0f barcodes/s" % (b.server_drain_s, b.count / b.server_drain_s)
            cells_ok[m] = "%d / %d / %s" % (b.lost, b.doubled, "kept" if b.in_order else "BROKEN")
            if m == "fast":
                verdict = bool(b.rates) and min(b.rates) >= 1000 and not b.lost and not b.doubled and b.in_order
        t.add("barcodes in the burst", cells_n, "1,000 (paced: smaller, 2/s)")
        t.add("barcodes/s per host: median (min)", cells_rate, ">= 1,000", verdict)
        t.add("write -> last host's last EVENT", cells_drain, "")
        t.add("write -> the port server's TCP client has the last", cells_server, "the server's pace")
        t.add("lost / doubled / order", cells_ok, "0 / 0 / kept")
        fb = self.col("floor").bursts
        if fb:
            t.add("floor: byte reads; chunks (to its Wine client), barcodes/s", {"floor": "; ".join(
                "%.0f%s" % (fb[k].rate, "" if fb[k].in_order else " BROKEN")
                for k in ("latency_byte", "latency_chunk") if fb.get(k))}, "what Wine allows")

    # --- fan-out and accept -------------------------------------------------------------------
    def fanout(self):
        t = self.t
        fan_note = t.note(
            "Fan-out: the clients are Python sockets on the Linux side, stamped by the kernel on "
            "receipt, connected one after the other to a fresh server for each size. The port "
            "server also serves its own host's client (first in its list). Wine floor: "
            "floorfwd.exe reading chunks and sending to each client with a bare send() loop. "
            "Median (max) of %d scans per size." % fanout.REPEATS)
        t.section("Fan-out: one barcode to N plain TCP clients %s" % fan_note)
        columns = self.modes + ["ser2net", "floor"]
        for n in fanout.SIZES:
            spread, lat, conn = {}, {}, {}
            for who in columns:
                f = self.col(who).fanout.get(n)
                if not f:
                    continue
                spread[who] = "%.2f (%.2f) ms" % (statistics.median(f.spread), max(f.spread))
                lat[who] = "%.1f / %.1f ms" % (statistics.median(f.first), statistics.median(f.last))
                conn[who] = "%.1f s" % f.connect_s
            verdict = None
            goal = ""
            if n == max(fanout.SIZES):
                goal = "<= 1.5 x Wine floor"
                fast, floor = self.col("fast").fanout.get(n), self.col("floor").fanout.get(n)
                if fast and floor:
                    verdict = statistics.median(fast.spread) <= 1.5 * statistics.median(floor.spread)
            t.add("%d clients: first -> last client" % n, spread, goal, verdict)
            t.add("%d clients: scan -> first / last client" % n, lat, "")
            t.add("%d clients: time to connect all %d, one by one" % (n, n), conn, "")

    def accept(self):
        t = self.t
        storms = {c: self.col(c).accept for c in self.modes + ["floor"] if self.col(c).accept}
        if not storms:
            return
        note = t.note(
            "Accept: %d non-blocking connects started at once on a server that already serves "
            "(its own host got a scan: a new server reads nothing during its read grace). 'accepted': "
            "the kernel's table shows the server's end of every one established and none left "
            "in the listen backlog (a client's end is established earlier: when the backlog is "
            "full the server's end waits for a retransmitted handshake, 1, 3, 7, 15 s...); "
            "'served': from the start a scan is written every %.0f ms, and the first "
            "scan that every client received reached its last client." % (
                fanout.STORM, fanout.STORM_SCAN_EVERY_S * 1000))
        t.section("%d clients connecting at once %s" % (fanout.STORM, note))

        def s(v):
            return "-" if v is None else "%.2f s" % v
        t.add("start -> all accepted", {c: s(a.accepted_s) if a.accepted_s is not None else
                                        "- (%d of %d at the end)" % (a.taken, a.clients)
                                        for c, a in storms.items()}, "")
        fast = storms.get("fast")
        t.add("start -> all served", {c: s(a.served_s) + (" (%s)" % a.note if a.note else "")
                                      for c, a in storms.items()}, "<= 2 s",
              None if not fast else fast.served_s is not None and fast.served_s <= 2.0)

    # --- takeover --------------------------------------------------------------------------
    def takeover(self):
        t = self.t
        note = t.note(
            "Takeover: SIGKILL to the process holding the port server, %d times, 3 hosts (a new "
            "one replaces the killed one each time). The kernel's TCP table and the holders of "
            "the pty are polled in turn (a pty look takes ~10 ms); each moment is stamped just "
            "before the look that saw it. 'has the serial port': the port opened between the "
            "previous look (its resolution is shown) and that stamp. 'connected': every survivor "
            "connected and accepted. 'window' runs from the serial port to 'connected', signed: "
            "below 0 the survivors were connected before the port opened; a barcode the new "
            "server reads in a positive window is broadcast before a survivor is registered. A "
            "scan is written the moment the serial port is seen open, another once every survivor "
            "is connected; 'next scan delivered' is the first of them in each survivor, 'lost' "
            "counts survivors that never got the first one." % takeover.REPEATS)
        t.section("Takeover after SIGKILL of the holder: median / max %s" % note)
        cells = {k: {} for k in ("listen", "open", "resolution", "connected", "window", "first", "last", "missed")}
        verdicts = {}
        for m in self.modes:
            rows = self.col(m).takeover
            if not rows:
                continue
            for k, values in (("listen", [r.listen for r in rows]), ("open", [r.opened for r in rows]),
                              ("resolution", [r.opened - r.opened_after for r in rows]),
                              ("connected", [r.connected for r in rows])):
                cells[k][m] = median_max(values)
            windows = [r.window for r in rows]
            cells["window"][m] = "%.0f / %.0f / %.0f ms (min / median / max)" % (
                min(windows), statistics.median(windows), max(windows))
            for k in ("first", "last"):
                values = [getattr(r, k) for r in rows if getattr(r, k) is not None]
                cells[k][m] = median_max(values) + ("" if len(values) == len(rows) else
                                                    " (%d lost)" % (len(rows) - len(values)))
            cells["missed"][m] = "%d of %d" % (sum(r.missed_early for r in rows), sum(r.survivors for r in rows))
            if m == "fast":
                verdicts["last"] = all(r.last is not None and r.last <= 1000 for r in rows)
                verdicts["window"] = all(r.window <= 100 for r in rows)
        t.add("kill -> new server listens", cells["listen"], "")
        t.add("kill -> new server has the serial port", cells["open"], "")
        t.add("  the look's resolution", cells["resolution"], "")
        t.add("kill -> every survivor connected", cells["connected"], "")
        t.add("window: serial port -> every survivor connected", cells["window"], "<= 100 ms", verdicts.get("window"))
        t.add("kill -> next scan delivered, first survivor", cells["first"], "")
        t.add("kill -> next scan delivered, last survivor", cells["last"], "<= 1,000 ms", verdicts.get("last"))
        t.add("scan at the serial port's opening lost for a survivor", cells["missed"], "0")

    # --- idle CPU and wineserver requests ----------------------------------------------------
    def idle(self):
        t = self.t
        idle = {m: self.col(m).idle for m in self.modes if self.col(m).idle}
        if not idle:
            return
        note = t.note(
            "Idle CPU: utime + stime from /proc over %d s, 3 hosts connected, no scans, each mode "
            "alone in the prefix; clock ticks of 10 ms. wineserver serves every wait and timer of "
            "the Wine processes, so a thread that polls shows up there too." % session.IDLE_SECONDS)
        t.section("Idle CPU over %d s %s" % (session.IDLE_SECONDS, note))
        t.add("holder (Wine process)", {m: "%.0f ms" % i.holder_ms for m, i in idle.items()}, "")
        t.add("other hosts", {m: " + ".join("%.0f" % v for v in i.others_ms) + " ms" for m, i in idle.items()}, "")
        t.add("the prefix's wineserver", {m: "%.0f ms" % i.wineserver_ms for m, i in idle.items()}, "")
        t.add("Wine's services (%s processes)" % "/".join(str(i.service_count) for i in idle.values()),
              {m: "%.0f ms" % i.services_ms for m, i in idle.items()}, "not counted")
        t.add("hosts + wineserver", {m: "%.0f ms = %.2f %% of a core" % (i.total_ms, i.core_percent)
                                     for m, i in idle.items()}, "< 0.5 % in each mode",
              all(i.core_percent < 0.5 for i in idle.values()) if len(idle) == len(self.modes) else None)

    def calls_of(self, key, name):
        return next((p for p in self.r.calls.get(key, []) if p.name == name), None)

    def requests(self):
        t = self.t
        if not self.r.calls:
            return
        note = t.note(
            "wineserver requests: a prefix of its own whose wineserver traces every request "
            "(wineserver -d1), 3 hosts per mode, %d barcodes of 13 characters scanned one at a "
            "time in fast mode and on floorfwd.exe (4 clients), and %d s with no scan in each "
            "mode. Under Wine nearly every wait, socket readiness check and overlapped read is "
            "such a round trip, and on a busy machine each one waits for a core. Each thread's "
            "role is told from the kinds of its requests; threads below %.1f per unit are summed "
            "as 'rest'." % (calls.BARCODES, server_calls.IDLE_SECONDS, server_calls.SMALL))
        t.section("wineserver requests: per barcode, and per second when idle %s" % note)

        def text(p, unit=""):
            if not p:
                return "-"
            parts = ["%.0f %s" % (th.per_unit, _short_role(th.role)) for th in p.threads]
            if p.small_threads:
                parts.append("%.1f rest (%d)" % (p.small, p.small_threads))
            if len(parts) <= 1:
                return "%.1f%s" % (p.per_unit, unit)
            return "%.0f%s = %s" % (p.per_unit, unit, " + ".join(parts))

        t.add("per barcode: holder", {"fast": text(self.calls_of("morvik", "holder")),
                                      "floor": "byte reads %s; chunks %s" % (
                                          text(self.calls_of("floor byte", "floorfwd forward")),
                                          text(self.calls_of("floor chunk", "floorfwd forward")))}, "")
        t.add("per barcode: other host (floor: Wine client)",
              {"fast": text(self.calls_of("morvik", "other host 1")),
               "floor": text(self.calls_of("floor byte", "floorfwd receive"))}, "")
        for name in ("holder", "other host 1", "other host 2"):
            t.add("idle, per second: %s" % name,
                  {m: text(self.calls_of("%s idle" % m, name), "/s") for m in ("paced", "fast")},
                  "< 5 per process", self.idle_requests_met(name))

    def idle_requests_met(self, name):
        p = self.calls_of("fast idle", name)
        return None if p is None else p.per_unit < 5

    def serial_reader_calls(self):
        p = self.calls_of("morvik", "holder")
        if not p:
            return None
        reader = next((th for th in p.threads if th.role == "serial reader"), None)
        return reader.per_unit if reader else None

    # --- a client that never reads -----------------------------------------------------------
    def rogue(self):
        t = self.t
        rg = self.col("fast").rogue
        if not rg:
            return
        note = t.note(
            "Non-reading client: 3 fast hosts and, connected last, a client that never reads "
            "(receive buffer and segment size at their minimum). It is filled with %d-character "
            "barcodes until the server's end of its connection is full (not writable: Linux "
            "reports a socket writable only while its free send space is at least half of what "
            "it holds, `ss -tm`); then 13-character scans one at a time. A scan counts when, "
            "just before it, that client is still connected and full; a dropped one is replaced "
            "and filled again (fill barcodes not measured). Up to %d counted scans or %d s." % (
                rogue.FILL_LENGTH, rogue.SCANS, rogue.SECONDS))
        t.section("Latency while one connected client never reads (fast mode) %s" % note)
        counted = len(rg.others) // HOSTS
        t.add("scans counted / made; rogues connected / dropped",
              {"fast": "%d / %d; %d / %d%s" % (counted, rg.scans, rg.rogues, rg.dropped,
                                              "; " + rg.stopped if rg.stopped else "")}, ">= 1,000 counted")
        t.add("scan -> EVENT, every host", {"fast": fmt_ms(rg.others)}, "p99 < 50 ms",
              self.rogue_met())
        late = rg.latecomers
        t.add("a client connecting meanwhile: the scan %.0f ms after its connect" % (rogue.LATECOMER_S * 1000),
              {"fast": "; ".join("missed" if v is None else "%.1f ms" % v for v in late[:6]) +
               (" (+%d)" % (len(late) - 6) if len(late) > 6 else "") if late else "-"},
              "got, < 50 ms", self.latecomer_met())
        t.add("lines in the holder's Morvik.log", {"fast": "; ".join(l[20:][:80] for l in rg.logged[:3]) +
                                                   (" (+%d)" % (len(rg.logged) - 3) if len(rg.logged) > 3 else "")
                                                   if rg.logged else "none"}, "one per episode")

    def latecomer_met(self):
        late = self.col("fast").rogue and self.col("fast").rogue.latecomers
        return None if not late else all(v is not None and v < 50 for v in late)

    def rogue_met(self):
        rg = self.col("fast").rogue
        if not rg:
            return None
        return len(rg.others) // HOSTS >= rogue.SCANS and bool(rg.others) and pct(rg.others, 99) < 50

    # --- memory ----------------------------------------------------------------------------
    def memory(self):
        t = self.t
        bulk = self.col("fast").bulk
        if not bulk:
            return
        note = t.note(
            "Memory and handles: Wine 8 answers GetProcessHandleCount with 0, so the open file "
            "descriptors and threads of each Wine process (and of wineserver, which keeps the "
            "sockets) stand in for handles. Private bytes: RssAnon. Written in blocks of %d, "
            "each when every host had the last one; a block counts as delivered only when every "
            "host showed all of it in order. Growth counted from the 1,000th barcode on (first "
            "use fills caches and the heap)." % memory.BLOCK)
        capped = "" if bulk.delivered >= bulk.wanted else " (of %s: stopped after %.0f s%s)" % (
            "{:,}".format(bulk.wanted), bulk.seconds, ", a fault" if bulk.faults else "")
        t.section("Memory and handles over %s barcodes%s, fast mode, 3 fresh hosts %s" % (
            "{:,}".format(bulk.delivered), capped, note))
        points = bulk.checkpoints
        base = next((p for p in points if p[0] >= 1000), points[0])
        end = points[-1]
        per = 10000.0 / max(1, end[0] - base[0])
        flat = True
        for name in ("holder", "other1", "other2", "wineserver"):
            if name not in end[1]:
                continue
            a, b = base[1][name], end[1][name]
            series = " ".join("%d" % p[1][name]["RssAnon"] for p in points[1:])
            growth = (b["RssAnon"] - a["RssAnon"]) * per
            flat &= growth < 64 and b["fds"] <= a["fds"] + 2 and b["Threads"] <= a["Threads"]
            t.add("%s: RssAnon kB at %s" % (name, "/".join(_k(p[0]) for p in points[1:])), {"fast": series}, "")
            t.add("%s: growth per 10k; fds; threads" % name,
                  {"fast": "%+.0f kB; %d -> %d; %d -> %d" % (growth, a["fds"], b["fds"], a["Threads"], b["Threads"])},
                  "flat")
        t.add("all delivered in order; sustained rate", {"fast": "%s; %.0f barcodes/s" % (
            "yes" if not bulk.faults else "NO: " + "; ".join(bulk.faults), bulk.delivered / bulk.seconds)}, "")
        t.add("flat (< 64 kB per 10k, fds + 2 at most, no new thread)", {"fast": "yes" if flat else "no"}, "flat",
              flat and not bulk.faults)

    # --- Done and fuzz ---------------------------------------------------------------------
    def done(self):
        t = self.t
        runs = {m: self.col(m).done for m in self.modes if self.col(m).done}
        if not runs:
            return
        t.section("Done: the host's DONE line, median / max of %d runs per state" % done.REPEATS)
        for state in next(iter(runs.values())):
            fast = runs.get("fast", {}).get(state)
            t.add(state, {m: median_max(d.get(state, [])) for m, d in runs.items()}, "< 100 ms",
                  max(fast) < 100 if fast else None)

    def fuzz(self):
        fz = self.r.fuzz
        if not fz:
            return
        self.t.section("Fuzz: bash tests/fuzz/run_fuzz.sh %d" % fz["seconds"])
        for line in fz["lines"] or ["(no result lines)"]:
            self.t.add(line[:60], {}, "")
        self.t.add("run_fuzz.sh exit status", {}, str(fz["status"]))

    # --- the goals -------------------------------------------------------------------------
    def goals(self):
        """Each goal as measured / goal (or / reference x its factor), with its verdict."""
        t = self.t
        note = t.note(
            "Goals: every figure from this run. 'ratio' is the measured figure divided by the "
            "goal's bound, or by the reference measured in this run; a bound 'at most' is met at "
            "a ratio <= the factor shown, 'at least' at >= 1.")
        t.section("Goals for many sessions on one machine: ratio and verdict %s" % note)
        rows = []
        for m in self.modes:
            i = self.col(m).idle
            rows.append(("idle: 3 hosts + wineserver, %% of a core (%s)" % m, m,
                         i and i.core_percent, 0.5, 1.0, True, "%.2f %%"))
        worst = max((p.per_unit for p in self.r.calls.get("fast idle", [])), default=None)
        rows.append(("idle: wineserver requests/s, busiest host process", "fast", worst, 5, 1.0, True, "%.1f"))
        floor_chunk = self.calls_of("floor chunk", "floorfwd forward")
        rows.append(("requests per barcode: serial reader / floor chunks", "fast", self.serial_reader_calls(),
                     floor_chunk and floor_chunk.per_unit, 1.3, True, "%.1f"))
        b = self.col("fast").burst
        rows.append(("burst of %d: barcodes/s per host, slowest" % (b.count if b else 1000), "fast",
                     b and b.rates and min(b.rates), 1000, 1.0, False, "%.0f"))
        n = max(fanout.SIZES)
        f, fl = self.col("fast").fanout.get(n), self.col("floor").fanout.get(n)
        rows.append(("fan-out to %d: first -> last / Wine's send loop" % n, "fast",
                     f and statistics.median(f.spread), fl and statistics.median(fl.spread), 1.5, True, "%.2f ms"))
        s2n_off = self.ref("ser2net", "latency_nodelay")
        events = self.fast_events()
        rows.append(("scan -> EVENT p99 / ser2net chardelay off p99", "fast", events and pct(events, 99),
                     s2n_off and s2n_off.clients and pct(s2n_off.clients, 99), 1.5, True, "%.1f ms"))
        for m in self.modes:
            a = self.col(m).accept
            # Not all served before the storm's deadline: the deadline is the figure.
            rows.append(("%d connecting at once: all served (%s)" % (fanout.STORM, m), m,
                         a and (a.served_s if a.served_s is not None else float(fanout.STORM_SECONDS)),
                         2.0, 1.0, True, "%.2f s"))
        rg = self.col("fast").rogue
        rows.append(("one client never reads: p99 of the others", "fast",
                     rg and rg.others and pct(rg.others, 99), 50, 1.0, True, "%.1f ms"))
        late = rg and rg.latecomers
        # A latecomer that missed its scan counts as the 10 s it was waited for.
        rows.append(("one client never reads: a client connecting meanwhile, worst", "fast",
                     late and max(10000.0 if v is None else v for v in late), 50, 1.0, True, "%.1f ms"))
        for label, column, value, bound, factor, at_most, unit in rows:
            if label.endswith("p99 of the others") and rg and not rg.others:
                t.add(label, {column: "no scan counted (%d made, %d rogues dropped)" % (rg.scans, rg.dropped)},
                      "<= %.1f" % factor, False)
                continue
            if value is None or value == [] or not bound:
                t.add(label, {column: "-"}, "", None)
                continue
            text, verdict = ratio_text(value, bound, factor, at_most)
            if "connecting at once" in label and self.col(column).accept.served_s is None:
                text += " (not all served: %s)" % self.col(column).accept.note
            if label.startswith("one client") and not self.rogue_met() and verdict:
                verdict, text = False, text + " (fewer than %d counted)" % rogue.SCANS
            t.add(label, {column: "%s: %s of %s" % (text, unit % value, unit % bound)},
                  "%s %.1f" % ("<=" if at_most else ">=", factor), verdict)


def _short_role(role):
    return {"serial reader": "serial", "broadcaster": "broadcast", "client read thread": "client read",
            "client send thread": "client send", "host main thread": "host main",
            "accept thread": "accept", "its one thread": "one thread"}.get(role, role)


def _k(n):
    return "%dk" % (n // 1000) if n >= 1000 else str(n)
