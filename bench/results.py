"""What the benchmarks measured: one type per measure, one Results per run. Times are
milliseconds unless a name ends in _s; lists hold one figure per repetition."""
import dataclasses
from dataclasses import dataclass, field
from typing import Dict, List, Optional


@dataclass
class IdleCpu:
    seconds: float
    holder_ms: float
    others_ms: List[float]
    wineserver_ms: float
    services_ms: float
    service_count: int

    @property
    def total_ms(self):
        """The three hosts and the prefix's wineserver."""
        return self.holder_ms + sum(self.others_ms) + self.wineserver_ms

    @property
    def core_percent(self):
        return self.total_ms / self.seconds / 10.0


@dataclass
class Latency:
    """Scan -> EVENT in the hosts and -> a plain TCP client of the port server, split into
    13-character barcodes and the long ones of the fast run."""
    scans: int
    holder: List[float] = field(default_factory=list)
    holder_long: List[float] = field(default_factory=list)
    others: List[float] = field(default_factory=list)
    others_long: List[float] = field(default_factory=list)
    probe: List[float] = field(default_factory=list)
    probe_long: List[float] = field(default_factory=list)
    client_part: List[float] = field(default_factory=list)
    # Paced mode: measured minus the pacing floor, per scan and host (bench/pacing.py).
    over_floor: List[float] = field(default_factory=list)


@dataclass
class ReferenceLatency:
    """A forwarder beside the latency run: its plain TCP clients, and for floorfwd.exe its
    Wine client."""
    beside: str
    clients: List[float] = field(default_factory=list)
    long: List[float] = field(default_factory=list)
    wine: List[float] = field(default_factory=list)
    wine_long: List[float] = field(default_factory=list)


@dataclass
class Burst:
    count: int
    hosts: int
    rates: List[float]
    drains_s: List[float]
    server_drain_s: Optional[float]
    lost: int
    doubled: int
    in_order: bool


@dataclass
class FloorBurst:
    count: int
    seconds: float
    in_order: bool

    @property
    def rate(self):
        return self.count / self.seconds


@dataclass
class Fanout:
    """One barcode to `clients` plain TCP clients, connected one after the other."""
    clients: int
    connect_s: float
    first: List[float]
    last: List[float]
    spread: List[float]


@dataclass
class AcceptStorm:
    """`clients` connections started at once: every one accepted (the kernel's table shows
    them established with none pending), and the first scan that every one received."""
    clients: int
    accepted_s: Optional[float]
    served_s: Optional[float]
    note: str = ""
    taken: int = 0  # connections the server's side had established at the end


@dataclass
class TakeoverRound:
    listen: float
    opened: float
    # The look before the one that found the serial port open: it opened in between.
    opened_after: float
    connected: float
    first: Optional[float]
    last: Optional[float]
    missed_early: int
    survivors: int
    new_holder: Optional[str]

    @property
    def window(self):
        """Serial port open -> every survivor connected; negative: they were connected first."""
        return self.connected - self.opened


@dataclass
class Bulk:
    wanted: int
    delivered: int  # in whole blocks that every host showed complete and in order
    seconds: float
    faults: List[str]
    checkpoints: List[tuple]  # (delivered, {process: figures})


@dataclass
class Rogue:
    """Scans one at a time while a connected client never reads."""
    scans: int
    others: List[float]  # scan -> EVENT in every other host, scans made while it was full
    not_full: int  # scans made while no rogue was full (left out of `others`)
    rogues: int  # rogues connected in the run (one more after each was dropped)
    dropped: int
    seconds: float
    stopped: str = ""
    logged: List[str] = field(default_factory=list)
    # Per rogue: a client connecting while it was full, scan -> that client (None: missed).
    latecomers: List[Optional[float]] = field(default_factory=list)


@dataclass
class ThreadCalls:
    role: str
    per_unit: float
    kinds: Dict[str, float]


@dataclass
class ProcessCalls:
    """wineserver requests of one process per unit (a barcode or an idle second); threads
    below SMALL per unit are summed into `small` (and their number)."""
    name: str
    per_unit: float
    threads: List[ThreadCalls]
    small: float = 0.0
    small_threads: int = 0


@dataclass
class Column:
    """Everything measured for one column of the table: a delivery mode or a reference."""
    idle: Optional[IdleCpu] = None
    latency: Optional[Latency] = None
    burst: Optional[Burst] = None
    fanout: Dict[int, Fanout] = field(default_factory=dict)
    accept: Optional[AcceptStorm] = None
    takeover: List[TakeoverRound] = field(default_factory=list)
    done: Dict[str, List[float]] = field(default_factory=dict)
    bulk: Optional[Bulk] = None
    rogue: Optional[Rogue] = None
    # References: by variant ("latency" with ser2net's chardelay, "latency_nodelay" without;
    # floorfwd.exe's "latency_byte", "latency_chunk").
    references: Dict[str, ReferenceLatency] = field(default_factory=dict)
    bursts: Dict[str, FloorBurst] = field(default_factory=dict)


@dataclass
class Results:
    columns: Dict[str, Column] = field(default_factory=dict)
    calls: Dict[str, List[ProcessCalls]] = field(default_factory=dict)
    fuzz: Optional[dict] = None
    failures: List[str] = field(default_factory=list)

    def column(self, name):
        return self.columns.setdefault(name, Column())

    def get(self, name):
        """The column's results, an empty one when nothing was measured for it."""
        return self.columns.get(name) or Column()

    def as_json(self):
        return dataclasses.asdict(self)
