"""How long the host's Done takes in each state of the add-in."""
import time

import procs
from procs import log

REPEATS = 3
BURST = {"paced": 10, "fast": 200}


def quick():
    global REPEATS
    REPEATS = 1
    BURST.update(fast=10)


def done_ms(h):
    h.interrupt()
    h.wait_exit(timeout=60)
    fields = h.done()
    if not fields or fields[4] != "0x00000000":
        raise RuntimeError("%s: no clean DONE: %s" % (h.name, fields))
    return float(fields[3])


def run(ctx, mode):
    log("%s: Done in each state, %d times each" % (mode, REPEATS))
    exe = ctx.args.host
    results = ctx.results.column(mode).done

    # Idle: nothing listens on the port and no serial port is configured.
    idle_port = procs.free_tcp_port()
    results["idle"] = []
    for _ in range(REPEATS):
        with procs.new_host(exe, mode, idle_port, {}, "idle") as h:
            h.wait_ready()
            time.sleep(1.2)  # a few connection attempts, the threads in their rhythm
            results["idle"].append(done_ms(h))

    tcp_port = procs.free_tcp_port()
    with procs.SerialCable(procs.COM[("done", mode)]) as cable:
        with procs.HostGroup(exe, mode, cable, tcp_port, ["server"]) as group:
            server = group.hosts[0]
            for state, options, burst in (("connected", (), 0),
                                          ("unacknowledged", ("--no-continue",), 0),
                                          ("burst arriving", (), BURST[mode])):
                results[state] = []
                for _ in range(REPEATS):
                    with procs.new_host(exe, mode, tcp_port, {}, "victim", "--seconds", "86400", *options) as h:
                        h.wait_ready()
                        procs.wait_clients(tcp_port, 2)
                        codes = ctx.codes.many(max(1, burst))
                        cable.write(b"".join(c.encode() + b"\r" for c in codes))
                        if "--no-continue" in options:
                            # Its first event, whichever: without Continue only one comes.
                            h.wait_line("EVENT", timeout=30)
                        else:
                            h.wait_event(codes[0], timeout=30)
                        results[state].append(done_ms(h))
                        server.wait_event(codes[-1], timeout=burst * 0.6 + 30)
                        procs.wait_until(lambda: procs.client_connections(tcp_port) == 1, 30,
                                         "the victim's connection closed")

        state = "holding the server"
        results[state] = []
        for _ in range(REPEATS):
            with procs.HostGroup(exe, mode, cable, tcp_port, ["holder", "other"]) as pair:
                pair.warm(ctx.codes, count=1)
                results[state].append(done_ms(pair.hosts[0]))
            procs.wait_until(lambda: not procs.listening_sockets(tcp_port), 30, "the port freed")
