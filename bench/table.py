"""The benchmark's one table: a row per measure, a column per delivery mode and one for the
ser2net reference, the goal of fast mode and whether the fast figure meets it."""

COLUMNS = ("paced", "fast", "ser2net", "floor")
HEADINGS = {"floor": "Wine floor"}


def pct(values, p):
    """Nearest-rank percentile."""
    ordered = sorted(values)
    rank = -(-p * len(ordered) // 100)  # ceiling
    return ordered[min(len(ordered) - 1, max(0, int(rank) - 1))]


def ms_text(values, digits=0):
    """p50 / p99 / max of milliseconds."""
    if not values:
        return "-"
    f = "%%.%df" % digits
    return (f + " / " + f + " / " + f + " ms") % (pct(values, 50), pct(values, 99), max(values))


class Table:
    def __init__(self):
        self.rows = []
        self.notes = []

    def note(self, text):
        """Adds a note under the table; returns its mark."""
        self.notes.append(text)
        return "(%d)" % len(self.notes)

    def section(self, title):
        self.rows.append((title, None, "", ""))

    def add(self, measure, cells, goal="", verdict=None):
        """cells: {column: text}; verdict True/False/None for met / missed / not judged."""
        met = "" if verdict is None else ("met" if verdict else "MISSED")
        self.rows.append(("  " + measure, dict(cells), goal, met))

    def render(self):
        head = ("Measure",) + tuple(HEADINGS.get(c, c) for c in COLUMNS) + ("Goal (fast mode)", "")
        body = [r for r in self.rows if r[1] is not None]
        widths = [max([len(head[0])] + [len(r[0]) for r in body])]
        for c in COLUMNS:
            widths.append(max([len(HEADINGS.get(c, c))] + [len(r[1].get(c, "")) for r in body]))
        widths.append(max([len(head[-2])] + [len(r[2]) for r in body]))
        widths.append(max([0] + [len(r[3]) for r in body]))
        line = "+" + "+".join("-" * (w + 2) for w in widths) + "+"
        total = sum(widths) + 3 * (len(widths) - 1)

        def row(values):
            return "| " + " | ".join("%-*s" % (w, v) for w, v in zip(widths, values)) + " |"

        out = [line, row(head), line]
        for measure, cells, goal, met in self.rows:
            if cells is None:
                out.append("| %-*s |" % (total, measure[:total]))
            else:
                out.append(row((measure,) + tuple(cells.get(c, "") for c in COLUMNS) + (goal, met)))
        out.append(line)
        for i, n in enumerate(self.notes, 1):
            out.append("(%d) %s" % (i, n))
        return "\n".join(out)
