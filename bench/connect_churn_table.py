"""bench/connect_churn's table: from its runs, one a line (SERVER
CONNECTIONS JSON, JSON echo_bench's --json report in connect mode), the
medians over the rounds with the lowest and highest of connections a
second and latencies, the runs that failed counted and the first named.

Usage: connect_churn_table.py RESULTS ROUNDS SECONDS
"""
import json, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, connections, text = line.split(" ", 2)
    runs.setdefault((int(connections), name), []).append(json.loads(text))
def cell(values, digits=0):
    return (f"{statistics.median(values):,.{digits}f} "
            f"({min(values):,.{digits}f}–{max(values):,.{digits}f})")
print(f"connect mode, 64 B a connection, {sys.argv[3]} s a run, "
      f"medians of {sys.argv[2]} rounds (lowest–highest)\n")
print("| connections | server | connections/s | p50 µs | p99 µs | max µs |")
print("|---:|---|---:|---:|---:|---:|")
for (connections, name), all_runs in sorted(runs.items()):
    figures = [f for f in all_runs if f["errors"] == 0]
    failed = [f["failure"] for f in all_runs if f["errors"] != 0]
    if failed:
        print(f"| {connections} | {name} | {len(failed)} of {len(all_runs)} "
              f"runs failed: {failed[0]} | | | |")
    if not figures:
        continue
    print(f"| {connections} | {name} | "
          f"{cell([f['connections_per_s'] for f in figures])} | "
          f"{cell([f['p50_us'] for f in figures])} | "
          f"{cell([f['p99_us'] for f in figures])} | "
          f"{cell([f['max_us'] for f in figures])} |")
