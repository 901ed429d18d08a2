"""The pacing floor of one scan: how long a barcode must wait, by design, for the cycles of the
three threads it passes, so that the latency the system adds on top can be told apart.

    serial reader    reads byte by byte; 700 ms after the last byte its read times out, the
                     step ends and the thread sleeps 500 ms: bytes that arrive then wait.
    broadcaster      one step every 500 ms (plus the step's own time) after the last one.
    send thread      the same rhythm in the host process.

The broadcaster's and the send thread's rhythm is taken from the run itself: every delivery
is a step of that thread, and the gaps between deliveries are whole numbers of periods plus
the time the delivering step took. Times are milliseconds on one clock."""
import collections

READ_TIMEOUT_MS = 700.0  # a one-byte read with no byte: 200 x 1 + 500
READER_SLEEP_MS = 500.0
NOMINAL_PERIOD_MS = 500.0

Rhythm = collections.namedtuple("Rhythm", "period step")
Rhythm.__doc__ = """A periodic thread seen from its deliveries: after a delivery at T the next
steps come at T + step + k * period, k = 1, 2, ..."""


def fit_rhythm(deliveries):
    """Least squares over the gaps between consecutive deliveries: gap = step + k * period."""
    pairs = []
    for a, b in zip(deliveries, deliveries[1:]):
        k = round((b - a) / NOMINAL_PERIOD_MS)
        if k >= 1:
            pairs.append((k, b - a))
    if len(pairs) < 3 or len({k for k, _ in pairs}) < 2:
        return Rhythm(NOMINAL_PERIOD_MS, 0.0)
    n = len(pairs)
    mk = sum(k for k, _ in pairs) / n
    mg = sum(g for _, g in pairs) / n
    skk = sum((k - mk) ** 2 for k, _ in pairs)
    period = sum((k - mk) * (g - mg) for k, g in pairs) / skk
    return Rhythm(period, mg - period * mk)


def next_step(rhythm, last_delivery, t):
    """The first step of the thread at or after t, given its last delivery before t."""
    first = last_delivery + rhythm.step + rhythm.period
    if t <= first:
        return first
    k = -(-(t - first) // rhythm.period)  # ceiling
    return first + k * rhythm.period


def reader_wait(last_read, t):
    """How long bytes arriving at t wait for the serial reader, whose last byte came at
    last_read: it reads for 700 ms, sleeps 500 ms, reads for 700 ms again, and so on."""
    u = t - last_read
    if u < READ_TIMEOUT_MS:
        return 0.0
    into_cycle = (u - READ_TIMEOUT_MS) % (READ_TIMEOUT_MS + READER_SLEEP_MS)
    return READER_SLEEP_MS - into_cycle if into_cycle < READER_SLEEP_MS else 0.0


Floor = collections.namedtuple("Floor", "reader broadcast send total")


def scan_floors(scans, broadcasts, events):
    """Per scan (from the second on): the pacing floor and its parts.

    scans       when each barcode was written to the serial line
    broadcasts  when each reached a plain client of the port server (a broadcast step)
    events      when each was raised in one host (a step of that host's send thread)
    Scans go one at a time: each is delivered before the next is written."""
    b_rhythm = fit_rhythm(broadcasts)
    s_rhythm = fit_rhythm(events)
    floors = [None]
    for i in range(1, len(scans)):
        last_read = scans[i - 1] + floors[i - 1].reader if floors[i - 1] else scans[i - 1]
        r = reader_wait(last_read, scans[i])
        queued = scans[i] + r
        tick = next_step(b_rhythm, broadcasts[i - 1], queued)
        send = next_step(s_rhythm, events[i - 1], tick)
        floors.append(Floor(r, tick - queued, send - tick, send - scans[i]))
    return floors, b_rhythm, s_rhythm
