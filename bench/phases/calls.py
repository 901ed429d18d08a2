"""wineserver requests per barcode and per idle second, in a traced prefix of its own."""
import procs
import server_calls
from procs import log

BARCODES = 30


def run(ctx, column=None):
    log("wineserver requests per barcode and per idle second (a traced prefix of its own)")
    ctx.results.calls = server_calls.measure(ctx.args.host, ctx.args.dll, ctx.args.floor, BARCODES,
                                             com=procs.COM[("calls", "morvik")],
                                             floor_com=procs.COM[("calls", "floor")])
