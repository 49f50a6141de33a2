#!/usr/bin/env python3
"""Turns one run's results.jsonl into markdown tables, one small table per area (bench) and
class: the headline rows (ours beside the tool a user would otherwise run, same bytes, same
durability) apart from the diagnostic ones (bare streams, rows of the same shape, the engine
called directly), which explain a limit and are not quoted as wins. The run's load and the
machine's core count stand above each table, so that every figure of a table is read beside the
run it came from.

    summary.py RESULTS.jsonl SUMMARY.md

Writes SUMMARY.md (through SUMMARY.md.tmp) and prints it.
"""

import json
import os
import sys
import time

# Units where less is better; rates ("/s") are better when larger. Other units (ratios,
# shares) have no direction and get no verdict. A memory figure is only held to a goal: its
# other peers (the process before the work began) are baselines, not rivals.
LOWER_IS_BETTER = {"s", "ms", "us", "ns"}
MEMORY = {"MiB", "KiB", "GiB", "bytes"}

HEADLINE_NOTE = ("Headline: ours beside the tool a user would otherwise run, on the same bytes "
                 "with the same durability.")
DIAGNOSTIC_NOTE = ("Diagnostic: bare streams, rows of the same shape, the engine called directly, "
                   "goals. They explain a limit and are not quoted as wins.")
LIMIT_LINE = "What limits it: _TODO_"

# The areas' headings, as the README's Speed section names them; others go by their bench's name.
TITLES = {
    "restore": "Local restore",
    "local-backup": "Local backup",
    "vm-backup": "VMware backup",
    "replication": "Replication",
    "remote": "Object stores and SMB",
    "convert": "Conversions",
    "tunnel": "Tunnel",
    "storage-service": "Storage service",
    "datapath": "Data path over mutual TLS",
    "engine": "Storage engine",
    "stowcmd": "stowcmd",
}


def number(value):
    if value is None:
        return "—"
    magnitude = abs(value)
    if magnitude >= 100:
        return f"{value:.0f}"
    if magnitude >= 10:
        return f"{value:.1f}"
    if magnitude >= 1:
        return f"{value:.2f}"
    return f"{value:.3g}" if magnitude >= 0.01 or value == 0 else f"{value:.2e}"


def direction(unit, peer):
    if unit.endswith("/s"):
        return 1
    if unit in LOWER_IS_BETTER or (unit in MEMORY and peer == "goal"):
        return -1
    return 0


def verdict(row):
    """Says plainly whether ours is ahead of its peer, even with it or trails it."""
    peer = row.get("peer_value")
    way = direction(row.get("unit", ""), row.get("peer"))
    if peer is None or way == 0 or peer <= 0 or row["value"] < 0:
        return "—"
    better = row["value"] / peer if way > 0 else (peer / row["value"] if row["value"] > 0 else float("inf"))
    if row.get("peer") == "goal":
        return "meets goal" if better >= 1 else "misses goal"
    if better >= 1.03:
        return "ahead"
    if better > 1 / 1.03:
        return "even"
    return "**trails**"


def load_range(rows):
    loads = [r["load"] for r in rows if isinstance(r.get("load"), (int, float)) and r["load"] >= 0]
    if not loads:
        return "load not recorded"
    low, high = min(loads), max(loads)
    if f"{low:.1f}" == f"{high:.1f}":
        return f"load {low:.1f}"
    return f"load {low:.1f} to {high:.1f}"


def table(rows, others=()):
    """others: the metrics of the area's other table, which a peer may name."""
    lines = ["| figure | ours | peer | peer runs | ours ÷ peer | ours vs peer | load |",
             "|---|---:|---:|---|---:|---|---:|"]
    for r in rows:
        unit = r.get("unit", "")
        ours = f"{number(r['value'])} {unit}".strip()
        peer_value = r.get("peer_value")
        if peer_value is None:
            peer, command, ratio = "—", "—", "—"
        else:
            peer = f"{number(peer_value)} {unit}".strip()
            command = r.get("peer_command") or r.get("peer", "")
            if not r.get("peer_command") and command in others:
                # A row of the area's other table: said so, as a bare name would pass for a tool.
                other = "headline" if r.get("class") != "headline" else "diagnostic"
                command = f"{command} ({other} row)"
            ratio = f"{r['value'] / peer_value:.2f}x" if peer_value else "—"
        load = r.get("load")
        load = f"{load:.1f}" if isinstance(load, (int, float)) and load >= 0 else "—"
        cells = [r["metric"], ours, peer, command.replace("|", "\\|"), ratio, verdict(r), load]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def read_rows(path):
    rows, skipped = [], 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            try:
                row = json.loads(line)
            except ValueError:
                skipped += 1
                continue
            if not isinstance(row, dict) or not isinstance(row.get("value"), (int, float)) \
                    or not row.get("bench") or not row.get("metric"):
                skipped += 1
                continue
            if not isinstance(row.get("peer_value"), (int, float)):
                row.pop("peer_value", None)
            rows.append(row)
    return rows, skipped


def summary(rows, skipped, cores):
    areas = {}
    for r in rows:
        areas.setdefault(r["bench"], []).append(r)
    out = ["## Speed", "",
           f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {cores} cores, {load_range(rows)} "
           "(1-minute load average as each row was recorded). Every figure below comes from this run; "
           "compare each with its peer on the same line.", "",
           HEADLINE_NOTE, DIAGNOSTIC_NOTE]
    if skipped:
        out += ["", f"Left out: {skipped} line{'s' if skipped != 1 else ''} of the results file that "
                    f"{'are not figures' if skipped != 1 else 'is not a figure'}."]
    if not rows:
        out += ["", "No figures were recorded."]
    for name, area in areas.items():
        title = TITLES.get(name, name)
        out += ["", f"### {title} (`{name}` rows)", "", f"{cores} cores."]
        for label, cls in (("Headline", "headline"), ("Diagnostic", "diagnostic")):
            chosen = [r for r in area if (r.get("class") == "headline") == (cls == "headline")]
            if not chosen:
                continue
            # Each table's own load range: its rows may have run at another time than the
            # area's other table.
            others = {r["metric"] for r in area if r not in chosen}
            out += ["", f"{label}, {load_range(chosen)}:", ""] + table(chosen, others) + ["", LIMIT_LINE]
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: summary.py RESULTS.jsonl SUMMARY.md\n")
        return 2
    results, target = sys.argv[1], sys.argv[2]
    rows, skipped = read_rows(results)
    # The cores this run could use, as nproc counts them.
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 0)
    text = summary(rows, skipped, cores)
    temporary = target + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, target)
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
