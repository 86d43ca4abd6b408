"""Sizes of the two deliverables against their budgets: the peer is the budget and the
ratio size / budget (at most 1 is within it)."""
import benchlib

BUDGETS = (("mirvane-stub.efi", 96 * 1024), ("tovak.efi", 80 * 1024))


def run(ctx):
    rows = []
    for name, budget in BUDGETS:
        path = ctx.build / name
        if not path.exists():
            rows.append(benchlib.Row(f"size {name}", None, "bytes", budget, note="not built"))
            continue
        size = path.stat().st_size
        rows.append(benchlib.Row(f"size {name}", size, "bytes", budget, size / budget, "peer: the budget"))
    return rows
