"""bench/tool_cost's figures: from its runs, one a line (BUILD LOAD JSON,
LOAD stream or rateN, JSON echo_bench's --json report), the medians over
the rounds with the lowest and highest of the tool's and the server's ms
per MB and their ratio, and with --rate the tool's over the server's
processor time, the p99 latency and how late the tool sent.

Usage: tool_cost_table.py RESULTS
"""
import json, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, load, text = line.split(" ", 2)
    runs.setdefault((name, load), []).append(json.loads(text))
def cell(values, digits=3):
    return (f"{statistics.median(values):.{digits}f} "
            f"({min(values):.{digits}f}-{max(values):.{digits}f})")
def figure(f, key):
    # Not measured: null (older builds: missing, or -1).
    value = f.get(key)
    return None if value is None or value < 0 else value
print("medians (lowest-highest) over the rounds")
for (name, load), figures in runs.items():
    tool = [figure(f, "client_cpu_ms_per_mb") for f in figures]
    server = [figure(f, "server_cpu_ms_per_mb") for f in figures]
    if None in tool or None in server:
        print(f"{name} {load}: the tool's own time was not reported")
        continue
    ratio = [t / s for t, s in zip(tool, server)]
    if load == "stream":
        mbs = [f["mb_per_s"] for f in figures]
        print(f"{name} stream to baseline_echo: tool {cell(tool)} ms/MB, "
              f"server {cell(server)} ms/MB, tool/server {cell(ratio)}, "
              f"{cell(mbs, 0)} MB/s")
        continue
    late = [figure(f, "schedule_late_p99_us") for f in figures]
    lateness = (f", sent late p99 {cell(late, 0)} us" if None not in late
                else "")
    p99 = [f["p99_us"] for f in figures]
    print(f"{name} --rate {load[4:]} to echo_server: tool/server processor "
          f"time {cell(ratio, 2)}, latency p99 {cell(p99, 0)} us{lateness}")
