"""The pacing floor of one scan: how long a barcode must wait, by design, for the cycles of the
three threads it passes, so that the latency the system adds on top can be told apart.

    serial reader    reads byte by byte; 700 ms after the last byte its read times out, the
                     step ends and the thread sleeps 500 ms: bytes that arrive then wait.
    broadcaster      one step 500 ms after the last one ended.
    send thread      the same rhythm in the host process.

The floor is the design's rhythm with steps that take no time, anchored on the thread's
previous delivery (the scan before): a delivery at T is followed by steps at T + k * 500 ms.
Nothing of it is fitted to the delivery it measures, so what a step costs, and a step missed
because of it, stays in "measured - floor". Times are milliseconds on one clock."""
import collections

READ_TIMEOUT_MS = 700.0  # a one-byte read with no byte: 200 x 1 + 500
READER_SLEEP_MS = 500.0
PERIOD_MS = 500.0


def next_step(last_delivery, t):
    """The first step of the thread at or after t, given its last delivery before t."""
    first = last_delivery + PERIOD_MS
    if t <= first:
        return first
    k = -(-(t - first) // PERIOD_MS)  # ceiling
    return first + k * PERIOD_MS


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
    """Per scan: the pacing floor and its parts (None for the first, which has no previous
    delivery to anchor on).

    scans       when each barcode was written to the serial line
    broadcasts  when each reached a plain client of the port server (a broadcast step)
    events      when each was raised in one host (a step of that host's send thread)
    Scans go one at a time: each is delivered before the next is written."""
    floors = [None]
    for i in range(1, len(scans)):
        last_read = scans[i - 1] + floors[i - 1].reader if floors[i - 1] else scans[i - 1]
        r = reader_wait(last_read, scans[i])
        queued = scans[i] + r
        tick = next_step(broadcasts[i - 1], queued)
        send = next_step(events[i - 1], tick)
        floors.append(Floor(r, tick - queued, send - tick, send - scans[i]))
    return floors
