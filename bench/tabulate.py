"""Turns bench/compare's runs into the Markdown results and the chart data.

Usage: tabulate.py RESULTS.jsonl RESULTS.md RATIOS.dat PEAKS.txt
Each cell is the median of the runs of one server on one load.
"""
import datetime
import json
import os
import platform
import statistics
import sys

OURS = "echo_server"
FILE = "echo_server (console to a file)"
BASELINE = "baseline_echo"
NODE = "Node.js pipe"


def load(path):
    runs = {}
    for line in open(path):
        record = json.loads(line)
        f = record["figures"]
        key = (f["mode"], f["connections"], f["size"])
        runs.setdefault(key, {}).setdefault(record["server"], []).append(f)
    return runs


def median(runs, field):
    return statistics.median(r[field] for r in runs)


def headline(mode):
    """The figure a load is judged by."""
    return "messages_per_s" if mode == "pingpong" else "mb_per_s"


def machine():
    cpu = "unknown processor"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{os.cpu_count()} cores, {cpu}, Linux {platform.release()}"


def ratio(a, b):
    return a / b if b else float("nan")


def peak_sizes(path):
    """The highest resident size of each server over its runs, in KiB."""
    peaks = {}
    for line in open(path):
        name, _, kib = line.rstrip("\n").rpartition(" ")
        if kib.isdigit():
            peaks[name] = max(peaks.get(name, 0), int(kib))
    return peaks


def main(results_path, markdown_path, ratios_path, peaks_path):
    runs = load(results_path)
    peaks = peak_sizes(peaks_path)
    servers = []
    for by_server in runs.values():
        for name in by_server:
            if name not in servers:
                servers.append(name)

    out = []
    out.append("# Benchmark results\n")
    out.append(f"{datetime.date.today().isoformat()}, on {machine()}. "
               "Made by `bench/compare`: each cell is the median of three "
               "runs of `bench/echo_bench` (one thread, every byte checked); "
               "the servers ran back to back on the same machine, each "
               "pinned with the load generator to one core.\n")
    out.append("| load | server | messages/s | MB/s | p50 µs | p99 µs | max µs |")
    out.append("|---|---|---:|---:|---:|---:|---:|")
    for (mode, connections, size), by_server in runs.items():
        for name in servers:
            r = by_server.get(name)
            if not r:
                continue
            latency = (f"{median(r, 'p50_us'):.0f} | {median(r, 'p99_us'):.0f} | "
                       f"{median(r, 'max_us'):.0f}" if mode == "pingpong"
                       else "– | – | –")
            out.append(f"| {mode} {connections}×{size} B | {name} | "
                       f"{median(r, 'messages_per_s'):,.0f} | "
                       f"{median(r, 'mb_per_s'):,.1f} | {latency} |")

    out.append("\n## Ratios of echo_server\n")
    out.append("Pingpong loads compare messages/s, stream loads MB/s; "
               "latency ratios are echo_server's over the baseline's "
               "(lower is better).\n")
    out.append("| load | to baseline | to Node.js | console to a file / to /dev/null "
               "| p50 to baseline | p99 to baseline |")
    out.append("|---|---:|---:|---:|---:|---:|")
    chart = []
    for (mode, connections, size), by_server in runs.items():
        field = headline(mode)
        ours = median(by_server[OURS], field)
        to_base = ratio(ours, median(by_server[BASELINE], field))
        to_node = ratio(ours, median(by_server[NODE], field))
        to_file = ratio(median(by_server[FILE], field), ours)
        if mode == "pingpong":
            p50 = ratio(median(by_server[OURS], "p50_us"),
                        median(by_server[BASELINE], "p50_us"))
            p99 = ratio(median(by_server[OURS], "p99_us"),
                        median(by_server[BASELINE], "p99_us"))
            latency = f"{p50:.2f} | {p99:.2f}"
        else:
            latency = "– | –"
        out.append(f"| {mode} {connections}×{size} B | {to_base:.2f} | "
                   f"{to_node:.2f} | {to_file:.2f} | {latency} |")
        chart.append(f"\"{mode} {connections}x{size}\" {to_base:.3f} {to_node:.3f}")

    out.append("\n![echo_server relative to the baseline and to Node.js]"
               "(results.png)\n")
    out.append("Highest resident size over all loads (63 clients streaming "
               "among them): " + ", ".join(
                   f"{name} {kib:,} KiB" for name, kib in peaks.items())
               + ".\n")
    text = "\n".join(out) + "\n"
    open(markdown_path, "w").write(text)
    open(ratios_path, "w").write("\n".join(chart) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:5])
