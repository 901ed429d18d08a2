"""Latency of the hosts while one connected client never reads (fast mode)."""
import random
import time

import procs
from clients import NonReader
from procs import log
from results import Rogue

SCANS = 1000
SECONDS = 240
FILL_LENGTH = 1000  # fill barcodes: long, so a few dozen fill a connection
FILL_CHUNK = 10
FILL_SETTLE_S = 0.3
FILL_GRACE_S = 2.0


def quick():
    global SCANS, SECONDS
    SCANS, SECONDS = 50, 60


def run(ctx, mode):
    """Three hosts and a client that never reads, connected last. The rogue is filled with
    long barcodes until the server's end of its connection takes no more (its unsent bytes
    stop growing): from then on a server that writes to it blocks, or queues for it. Then
    13-character scans one at a time; a scan counts when, just before it, the rogue is still
    connected with bytes waiting for it. A rogue that the server drops is replaced by a new
    one, filled the same way (those fill barcodes are not measured), until SCANS counted
    scans or SECONDS."""
    log("%s: %d scans while a client never reads" % (mode, SCANS))
    tcp_port = procs.free_tcp_port()
    rng = random.Random(11)
    with procs.SerialCable(procs.COM[("rogue", mode)]) as cable, \
            procs.HostGroup(ctx.args.host, mode, cable, tcp_port, ["holder", "other1", "other2"]) as group:
        group.warm(ctx.codes)
        hosts = group.hosts
        log_before = len(log_lines(hosts[0]))
        r = Rogue(scans=0, others=[], unbacked=0, rogues=0, dropped=0, seconds=0.0)
        rogue = None
        started = time.monotonic()
        try:
            while len(r.others) // len(hosts) < SCANS:
                if time.monotonic() - started > SECONDS:
                    r.stopped = "stopped after %d s" % SECONDS
                    break
                if rogue is None or rogue.dropped():
                    if rogue is not None:
                        r.dropped += 1
                        rogue.close()
                    rogue = NonReader(tcp_port)
                    r.rogues += 1
                    procs.wait_clients(tcp_port, len(hosts) + 1)
                    fill(ctx, cable, rogue, hosts)
                    continue
                backed_up = rogue.backed_up()
                time.sleep(rng.uniform(0.005, 0.02))
                code = ctx.codes.next()
                before = {h.name: h.event_count() for h in hosts}
                sent = cable.scan(code)
                r.scans += 1
                took = [h.wait_event(code, timeout=60, since=before[h.name]).epoch_ms - sent * 1000.0
                        for h in hosts]
                if backed_up:
                    r.others += took
                else:
                    r.unbacked += 1
        finally:
            r.seconds = time.monotonic() - started
            if rogue is not None:
                rogue.close()
        r.logged = log_lines(hosts[0])[log_before:]
        ctx.results.column(mode).rogue = r


def fill(ctx, cable, rogue, hosts):
    """Long barcodes in chunks until the rogue's unsent bytes stop growing; then a short
    grace for the hosts to take them (a server that blocks on the rogue holds them longer:
    that shows in the counted scans)."""
    last_code = None
    grown = -1
    unsent = procs.unsent_bytes(rogue.tcp_port, rogue.local_port)
    for _ in range(200):
        batch = [ctx.codes.next() + "F" * (FILL_LENGTH - 13) for _ in range(FILL_CHUNK)]
        cable.write(b"".join(c.encode() + b"\r" for c in batch))
        last_code = batch[-1]
        time.sleep(FILL_SETTLE_S)
        now = procs.unsent_bytes(rogue.tcp_port, rogue.local_port)
        grown, unsent = now - unsent, now
        if unsent > 0 and grown < FILL_LENGTH:
            break
    for h in hosts:
        try:
            h.wait_event(last_code, timeout=FILL_GRACE_S)
        except procs.HostError:
            pass


def log_lines(host):
    text = host.log()
    return text.splitlines()[1:] if "\n" in text else []
