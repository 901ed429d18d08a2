"""Many barcodes through three fresh fast hosts; the processes' figures at checkpoints."""
import time

import procs
from procs import log
from results import Bulk

BULK = 100000
BLOCK = 1000
# The memory run is the last phase; it stops here if the barcodes are not through by then.
SECONDS = 540
CHECKPOINTS = (1000, 10000, 25000, 50000, 75000, 100000)


def run(ctx, mode):
    tcp_port = procs.free_tcp_port()
    log("%s: memory session" % mode)
    with procs.SerialCable(procs.COM[("memory", mode)]) as cable, \
            procs.HostGroup(ctx.args.host, mode, cable, tcp_port, ["holder", "other1", "other2"]) as group:
        group.warm(ctx.codes)
        ctx.results.column(mode).bulk = bulk(ctx, mode, cable, group.hosts, ctx.args.bulk, ctx.args.bulk_seconds)


def bulk(ctx, mode, cable, hosts, count, seconds):
    """count barcodes in blocks of BLOCK, each written when every host has had the previous
    one, until `seconds` have passed or a block came through incomplete. Only whole blocks
    that every host showed complete and in order count as delivered. Each host's events are
    followed by line number, so a long run costs this script little CPU."""
    log("%s: %d barcodes for the memory figures" % (mode, count))
    server = procs.wineserver_pid()

    def snap():
        out = {h.name: procs.snapshot(h.unix_pid) for h in hosts}
        if server:
            out["wineserver"] = procs.snapshot(server)
        return out

    checkpoints = [(0, snap())]
    wanted = [c for c in CHECKPOINTS if c < count] + [count]
    cursors = {h.name: len(h.lines()) for h in hosts}
    delivered = 0
    faults = []
    started = time.time()
    while delivered < count and not faults and time.time() - started < seconds:
        n = min(BLOCK, count - delivered)
        codes = ctx.codes.many(n)
        cable.write(b"".join(c.encode() + b"\r" for c in codes))
        for h in hosts:
            texts = []
            deadline = time.monotonic() + n * 0.6 + 60
            try:
                while len(texts) < n:
                    number, fields = h.wait_line("EVENT", max(0.1, deadline - time.monotonic()),
                                                 after=cursors[h.name])
                    cursors[h.name] = number + 1
                    texts.append(procs.field_text(fields[5]))
            except procs.HostError:
                pass
            if texts != codes:
                wanted_codes = set(codes)
                faults.append("%s: block at %d: %d of %d events, %d missing, %s" % (
                    h.name, delivered, len(texts), n, len(wanted_codes - set(texts)),
                    "order kept" if [t for t in texts if t in wanted_codes] == codes[:len(texts)]
                    else "order broken"))
        if faults:
            break
        delivered += n
        if delivered >= wanted[0] or time.time() - started >= seconds:
            checkpoints.append((delivered, snap()))
            wanted.pop(0)
            log("%s: %d delivered, %.0f s" % (mode, delivered, time.time() - started))
    return Bulk(count, delivered, time.time() - started, faults, checkpoints)
