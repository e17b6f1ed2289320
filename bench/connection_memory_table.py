"""bench/connection_memory's table: from its runs, one a line (MODE SIZE
CONNECTIONS RSS_KIB, or "failed" for the RSS), the medians over the
rounds with the lowest and highest, and what each connection adds over
one: (median RSS at N - median RSS at 1) / (N - 1), in KiB.

Usage: connection_memory_table.py RESULTS ROUNDS
"""
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    mode, size, connections, rss = line.split()
    runs.setdefault((mode, int(size), int(connections)), []).append(rss)
print(f"echo_bench's resident set 2 s after its connections are made, "
      f"against "
      f"baseline_echo, medians of {sys.argv[2]} rounds (lowest–highest)\n")
print("| load | connections | RSS MiB | KiB a connection over 1 |")
print("|---|---:|---:|---:|")
for (mode, size, connections), values in sorted(runs.items()):
    good = [int(v) for v in values if v != "failed"]
    if not good:
        print(f"| {mode} {size} B | {connections:,} | failed | |")
        continue
    one = statistics.median(int(v) for v in runs[(mode, size, 1)] if v != "failed")
    rss = statistics.median(good)
    per = f"{(rss - one) / (connections - 1):.2f}" if connections > 1 else ""
    print(f"| {mode} {size} B | {connections:,} | {rss / 1024:.1f} "
          f"({min(good) / 1024:.1f}–{max(good) / 1024:.1f}) | {per} |")
