"""SIGKILL to the host holding the port server, and what the survivors see."""
import time

import procs
from procs import log
from results import TakeoverRound

REPEATS = 5
POLL_S = 0.002


def quick():
    global REPEATS
    REPEATS = 2


def run(ctx, mode):
    """Tight polls of the kernel's TCP table and of the pty's holders give the moment the new
    server listens, has the serial port, and has every survivor connected and accepted; each
    moment is stamped just before the look that saw it. A scan is written as soon as the
    serial port is seen open (the earliest barcode the new server can read), another once
    every survivor is connected."""
    log("%s: takeover after SIGKILL of the holder, %d times" % (mode, REPEATS))
    tcp_port = procs.free_tcp_port()
    rounds = ctx.results.column(mode).takeover
    with procs.SerialCable(procs.COM[("takeover", mode)]) as cable, \
            procs.HostGroup(ctx.args.host, mode, cable, tcp_port,
                            ["host%d" % (n + 1) for n in range(procs.HOSTS)]) as group:
        spare = procs.HOSTS
        for _ in range(REPEATS):
            group.warm(ctx.codes, count=1)
            holder = procs.find_server(group.hosts, cable)
            survivors = [h for h in group.hosts if h is not holder]
            rounds.append(one_round(ctx, cable, tcp_port, holder, survivors))
            holder.close()
            group.hosts = survivors
            spare += 1
            group.add("host%d" % spare)
            procs.wait_clients(tcp_port, procs.HOSTS)


def one_round(ctx, cable, tcp_port, holder, survivors):
    before = {h.name: h.event_count() for h in survivors}
    old = procs.listening_sockets(tcp_port)
    early, late = ctx.codes.next(), ctx.codes.next()
    killed = time.time()
    holder.kill()
    listening = opened = opened_after = connected = None
    last_open_look = killed
    deadline = time.monotonic() + 30
    while (connected is None or opened is None) and time.monotonic() < deadline:
        at = time.time()
        if listening is None and procs.listening_sockets(tcp_port) - old:
            listening = at
        if listening is not None and opened is None:
            at = time.time()
            if cable.holders():
                opened, opened_after = at, last_open_look
                cable.scan(early)  # the first barcode the new server can read
            last_open_look = at
        if listening is not None and connected is None:
            at = time.time()
            if procs.client_connections(tcp_port) >= len(survivors) and not procs.pending_accepts(tcp_port):
                connected = at
        time.sleep(POLL_S)
    if connected is None or opened is None:
        raise procs.HostError("no new server with its serial port and every survivor connected "
                              "30 s after the kill")
    cable.scan(late)
    got, missed = [], 0
    for h in survivors:
        firsts = []
        for code in (early, late):
            try:
                firsts.append(h.wait_event(code, timeout=10, since=before[h.name]).epoch_ms / 1000.0)
            except procs.HostError:
                missed += code == early
        if firsts:
            got.append(min(firsts))
    new_holder = procs.find_server(survivors, cable)

    def ms_after(t):
        return (t - killed) * 1000.0

    return TakeoverRound(ms_after(listening), ms_after(opened), ms_after(opened_after), ms_after(connected),
                         ms_after(min(got)) if got else None,
                         ms_after(max(got)) if len(got) == len(survivors) else None,
                         missed, len(survivors), new_holder.name if new_holder else None)
