"""bench/processes' table: from its runs on standard input, one a line
(PROCESSES JSON, JSON echo_bench merge's --json report of their logs),
each run's messages a second and the tools' processor time per message
(theirs together over the messages of all), their medians over the rounds
with the lowest and highest, and the ratios of two processes to one.

Usage: processes_table.py SECONDS < RUNS
"""
import json
import os
import statistics
import sys


def figures(report):
    """(messages/s, µs of the tools' processor time per message)."""
    messages = report["messages_per_s"] * report["seconds"]
    return report["messages_per_s"], report["client_cpu_s"] * 1e6 / messages


def cell(values, form):
    return (form % statistics.median(values) + " (" + form % min(values)
            + "-" + form % max(values) + ")")


runs = {1: [], 2: []}
for line in sys.stdin:
    n, text = line.split(" ", 1)
    runs[int(n)].append(figures(json.loads(text)))
print("| processes | messages/s | tool processor time per message, us |")
print("|---|---|---|")
for n in (1, 2):
    print("| %d | %s | %s |" % (n, cell([r for r, _ in runs[n]], "%.0f"),
                              cell([c for _, c in runs[n]], "%.2f")))
one = [r for r, _ in runs[1]]
two = [r for r, _ in runs[2]]
print()
print("two processes / one: messages/s x%.2f, processor time per message x%.2f"
      % (statistics.median(two) / statistics.median(one),
         statistics.median([c for _, c in runs[2]])
         / statistics.median([c for _, c in runs[1]])))
print("(%d rounds of %s s, %d processors)" % (len(one), sys.argv[1],
                                             os.cpu_count()))
