"""bench/processes' table: from its runs on standard input, one a line
(PROCESSES JSON, PROCESSES 1, 2 or auto and JSON the run's --json report),
each run's messages and MB a second, the tool's processor time per message
(its processes' together over the messages of all) and the server's share
of a processor, their medians over the rounds with the lowest and highest,
and the ratios of two processes and of auto to one.

Usage: processes_table.py SECONDS TOOL_PROCESSORS SERVER_PROCESSORS MODE < RUNS
       processes_table.py split PROCESSORS
The second prints how bench/processes splits PROCESSORS between the tool
and the server (taskset lists): the tool the lower half, the server the
upper, each at least one; with one processor both share it.
"""
import json
import os
import statistics
import sys


def figures(report):
    """(messages/s, MB/s, µs of tool time a message, processes, server %)."""
    messages = report["messages_per_s"] * report["seconds"]
    return (report["messages_per_s"], report["mb_per_s"],
            report["client_cpu_s"] * 1e6 / messages, report["processes"],
            100 * report["server_cpu_s"] / report["seconds"])


def cell(values, form):
    return (form % statistics.median(values) + " (" + form % min(values)
            + "-" + form % max(values) + ")")


def split(processors):
    """(the tool's processors, the server's), as taskset -c lists."""
    tool = max(processors // 2, 1)
    if processors == 1:
        return "0-0", "0"
    return "0-%d" % (tool - 1), "%d-%d" % (tool, processors - 1)


if sys.argv[1] == "split":
    print(*split(int(sys.argv[2])))
    sys.exit(0)

runs = {}
for line in sys.stdin:
    n, text = line.split(" ", 1)
    runs.setdefault(n, []).append(figures(json.loads(text)))
print("| processes | messages/s | MB/s | tool processor time per message, us "
      "| server, % of a processor |")
print("|---|---|---|---|---|")
for n, r in runs.items():
    name = n if n != "auto" else "auto (%d)" % r[0][3]
    print("| %s | %s | %s | %s | %s |" % (
        name, cell([x[0] for x in r], "%.0f"), cell([x[1] for x in r], "%.2f"),
        cell([x[2] for x in r], "%.2f"), cell([x[4] for x in r], "%.0f")))
print()
one = runs["1"]
for n in ("2", "auto"):
    print("%s / 1: messages/s x%.2f, processor time per message x%.2f" % (
        n, statistics.median([x[0] for x in runs[n]])
        / statistics.median([x[0] for x in one]),
        statistics.median([x[2] for x in runs[n]])
        / statistics.median([x[2] for x in one])))
print("(%s: %d rounds of %s s; the tool on processors %s, the server on %s, "
      "of %d)" % (sys.argv[4], len(one), sys.argv[1], sys.argv[2], sys.argv[3],
                  os.cpu_count()))
