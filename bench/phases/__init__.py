"""The benchmark's phases. Each module's run(ctx, column) measures one thing for one column
of the table (a delivery mode or a reference) and stores a result of bench/results.py."""
import dataclasses


@dataclasses.dataclass
class Context:
    """What every phase is given: the options, the results so far, the barcode numbers."""
    args: object
    results: object
    codes: object
