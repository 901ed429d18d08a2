"""Latency of the hosts while one connected client never reads (fast mode)."""
import random
import time

import procs
from clients import NonReader, TimedClients
from procs import log
from results import Rogue

SCANS = 1000
SECONDS = 240
FILL_LENGTH = 1000  # fill barcodes: long, so a few dozen fill a connection
FILL_CHUNK = 5
FILL_SETTLE_S = 0.2
FILL_SECONDS = 60
FILL_GRACE_S = 2.0
# A client that connects while the rogue is full gets the scan written this long after its
# connect: accepting it must not wait for the rogue.
LATECOMER_S = 0.05


def quick():
    global SCANS, SECONDS
    SCANS, SECONDS = 50, 60


def run(ctx, mode):
    """Three hosts and a client that never reads, connected last. The rogue is filled with
    long barcodes until the server's end of its connection is full: from then on a server
    that waits for it blocks, or queues for it. Then 13-character scans one at a time; a
    scan counts when, just before it, the rogue is still connected and full. A rogue that the server drops is replaced by a new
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
        r = Rogue(scans=0, others=[], not_full=0, rogues=0, dropped=0, seconds=0.0)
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
                full = rogue.full()
                time.sleep(rng.uniform(0.005, 0.02))
                code = ctx.codes.next()
                before = {h.name: h.event_count() for h in hosts}
                sent = cable.scan(code)
                r.scans += 1
                took = [h.wait_event(code, timeout=60, since=before[h.name]).epoch_ms - sent * 1000.0
                        for h in hosts]
                if full:
                    r.others += took
                else:
                    r.not_full += 1
            r.seconds = time.monotonic() - started
            # Last, so that its wait does not take the place of a counted scan's: a fresh
            # rogue, filled, and a client connecting while it is full.
            rogue.close()
            rogue = NonReader(tcp_port)
            procs.wait_clients(tcp_port, len(hosts) + 1)
            fill(ctx, cable, rogue, hosts)
            if rogue.full() and not rogue.dropped():
                r.latecomers.append(latecomer(ctx, cable, tcp_port))
        finally:
            if rogue is not None:
                rogue.close()
        r.logged = log_lines(hosts[0])[log_before:]
        ctx.results.column(mode).rogue = r


def fill(ctx, cable, rogue, hosts):
    """Long barcodes in chunks until the server's end of the rogue's connection is full (see
    NonReader.full), at most FILL_SECONDS; then a short grace for the hosts to take them (a
    server that blocks on the rogue holds them longer: that shows in the counted scans)."""
    last_code = None
    deadline = time.monotonic() + FILL_SECONDS
    while time.monotonic() < deadline and not rogue.full() and not rogue.dropped():
        batch = [ctx.codes.next() + "F" * (FILL_LENGTH - 13) for _ in range(FILL_CHUNK)]
        cable.write(b"".join(c.encode() + b"\r" for c in batch))
        last_code = batch[-1]
        time.sleep(FILL_SETTLE_S)
    for h in hosts:
        try:
            h.wait_event(last_code, timeout=FILL_GRACE_S)
        except procs.HostError:
            pass


def latecomer(ctx, cable, tcp_port):
    """A plain client connects; LATECOMER_S later a scan is written: scan -> its receipt in
    ms, or None when it did not get that scan within 10 s (its accept waited)."""
    client = TimedClients(tcp_port, 1, b"\0")
    try:
        time.sleep(LATECOMER_S)
        code = ctx.codes.next()
        sent = cable.scan(code)
        try:
            return (client.arrivals(code.encode(), 10)[0] - sent) * 1000.0
        except TimeoutError:
            return None
    finally:
        client.close()


def log_lines(host):
    text = host.log()
    return text.splitlines()[1:] if "\n" in text else []
