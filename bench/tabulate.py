"""Turns bench/compare's runs into the Markdown results and the chart data.

Usage: tabulate.py RESULTS.jsonl RESULTS.md RATIOS.dat PEAKS.txt
Each cell is the median of the rounds of one server on one load, with the
lowest and highest beside it.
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
        key = (f["mode"], f["connections"], f["size"], f.get("payload", "binary"))
        runs.setdefault(key, {}).setdefault(record["server"], []).append(f)
    return runs


def median(runs, field):
    return statistics.median(r[field] for r in runs)


def spread(runs, field, digits):
    """The median with the lowest and highest: '12.3 (11.9–12.8)'."""
    values = [r[field] for r in runs]
    m = statistics.median(values)
    return (f"{m:,.{digits}f} ({min(values):,.{digits}f}–"
            f"{max(values):,.{digits}f})")


def cost_field(mode):
    """The server's processor time per unit of the load's work."""
    return ("server_cpu_us_per_message" if mode == "pingpong"
            else "server_cpu_ms_per_mb")


def throughput_field(mode):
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


def load_name(mode, connections, size, payload):
    text = " text" if payload == "text" else ""
    return f"{mode} {connections}×{size} B{text}"


def against_other_build(runs, other):
    """echo_server against another build of it run in the same rounds."""
    out = [f"\n## echo_server to {other}\n",
           "The same loads, rounds and cores; below 1.0 echo_server "
           "costs less than the other build, above 1.0 more. Each load's "
           "spread is in the first table.\n",
           "| load | cost, echo_server / other | throughput, echo_server / other |",
           "|---|---:|---:|"]
    for (mode, connections, size, payload), by_server in runs.items():
        if other not in by_server:
            continue
        cost, rate = cost_field(mode), throughput_field(mode)
        now, before = by_server[OURS], by_server[other]
        out.append(f"| {load_name(mode, connections, size, payload)} | "
                   f"{ratio(median(now, cost), median(before, cost)):.2f} | "
                   f"{ratio(median(now, rate), median(before, rate)):.2f} |")
    return "\n".join(out)


def main(results_path, markdown_path, ratios_path, peaks_path):
    runs = load(results_path)
    peaks = peak_sizes(peaks_path)
    rounds = max(len(r) for by_server in runs.values() for r in by_server.values())
    servers = []
    for by_server in runs.values():
        for name in by_server:
            if name not in servers:
                servers.append(name)

    out = []
    out.append("# Benchmark results\n")
    out.append(f"{datetime.date.today().isoformat()}, on {machine()}. "
               f"Made by `bench/compare`: {rounds} interleaved rounds of "
               "`echo_bench` (one thread, every byte checked) against "
               "each server, each pinned with the load generator to one "
               "core. Each cell is the median, with the lowest and highest "
               "in brackets. Server CPU is the server process's own "
               "processor time (all threads, from the scheduler) over the "
               "measured interval: µs per echo for pingpong, ms per MB "
               "for stream.\n")
    out.append("| load | server | server CPU | messages/s | MB/s | p50 µs | p99 µs |")
    out.append("|---|---|---:|---:|---:|---:|---:|")
    for (mode, connections, size, payload), by_server in runs.items():
        for name in servers:
            r = by_server.get(name)
            if not r:
                continue
            latency = (f"{spread(r, 'p50_us', 0)} | {spread(r, 'p99_us', 0)}"
                       if mode == "pingpong" else "– | –")
            unit = "µs/echo" if mode == "pingpong" else "ms/MB"
            out.append(f"| {load_name(mode, connections, size, payload)} | "
                       f"{name} | {spread(r, cost_field(mode), 2)} {unit} | "
                       f"{spread(r, 'messages_per_s', 0)} | "
                       f"{spread(r, 'mb_per_s', 1)} | {latency} |")

    out.append("\n## Ratios of echo_server (medians)\n")
    out.append("Cost: echo_server's processor time per unit of work over the "
               "other server's (lower is better). Throughput: echo_server's "
               "over the other's (higher is better); on one shared core it "
               "includes the load generator's own work, which pulls every "
               "throughput ratio toward 1.0. p50: echo_server's round trip "
               "over the baseline's.\n")
    out.append("| load | cost to baseline | cost to Node.js | console to a file / "
               "to /dev/null (cost) | throughput to baseline | throughput to "
               "Node.js | p50 to baseline |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    chart = []
    for (mode, connections, size, payload), by_server in runs.items():
        cost, rate = cost_field(mode), throughput_field(mode)
        ours = by_server[OURS]
        cost_base = ratio(median(ours, cost), median(by_server[BASELINE], cost))
        cost_node = ratio(median(ours, cost), median(by_server[NODE], cost))
        cost_file = ratio(median(by_server[FILE], cost), median(ours, cost))
        rate_base = ratio(median(ours, rate), median(by_server[BASELINE], rate))
        rate_node = ratio(median(ours, rate), median(by_server[NODE], rate))
        p50 = (f"{ratio(median(ours, 'p50_us'), median(by_server[BASELINE], 'p50_us')):.2f}"
               if mode == "pingpong" else "–")
        name = load_name(mode, connections, size, payload)
        out.append(f"| {name} | {cost_base:.2f} | {cost_node:.2f} | "
                   f"{cost_file:.2f} | {rate_base:.2f} | {rate_node:.2f} | {p50} |")
        chart.append(f"\"{name.replace('×', 'x')}\" {cost_base:.3f} {cost_node:.3f}")

    for other in servers:
        if other.startswith(OURS + " (") and other != FILE:
            out.append(against_other_build(runs, other))

    out.append("\n![echo_server's processor time per unit of work relative "
               "to the baseline and to Node.js](results.png)\n")
    out.append("Highest resident size over all loads (63 clients streaming "
               "among them): " + ", ".join(
                   f"{name} {kib:,} KiB" for name, kib in peaks.items())
               + ".\n")
    text = "\n".join(out) + "\n"
    open(markdown_path, "w").write(text)
    open(ratios_path, "w").write("\n".join(chart) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:5])
