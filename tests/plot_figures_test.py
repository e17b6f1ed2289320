"""What echo_bench_plot draws, read back from its figures rather than from
the picture's pixels: where each percentile lies, which file each line
is, the latency scale, and each interval as a step over its own time;
each picture asked for on the command line, as a user would.
A capacity search: its percentiles against the rate achieved, its
objectives, its capacity and the tool's own steps.
From two .hlog files, one line a log labelled with its name, reaching
its own log's maximum, or one labelled "merged", whose 100 % point is the
larger of the two maxima, whichever file holds it.
Usage: python3 plot_figures_test.py PLOT LOG1 LOG2 (ECHO_BENCH set)
"""
import importlib.machinery
import importlib.util
import math
import os
import sys
import tempfile

import matplotlib
import matplotlib.figure

matplotlib.use("Agg")

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def load(path):
    # The plotter is a script without .py: loaded by its path.
    loader = importlib.machinery.SourceFileLoader("echo_bench_plot", path)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def percentile_file(path, rows):
    with open(path, "w", encoding="utf-8") as out:
        out.write("       Value     Percentile TotalCount 1/(1-Percentile)\n\n")
        for value, percentile in rows:
            inverse = "inf" if percentile == 1 else f"{1 / (1 - percentile):.2f}"
            out.write(f"{value:12.3f} {percentile:2.12f} {1000 * percentile:10.0f} "
                      f"{inverse:>14}\n")
        out.write("#[Max     =  %12.3f, Total count    =         1000]\n"
                  % rows[-1][0])


plot = load(sys.argv[1])
work = tempfile.mkdtemp()
try:
    # Two spectra that differ at every point, so a line drawn from one
    # file and labelled with the other shows.
    spectra = {
        "closed.hgrm": [(80, 0.5), (95, 0.9), (130, 0.99), (170, 0.999),
                        (400, 0.9999), (900, 1.0)],
        "open.hgrm": [(150, 0.5), (900, 0.9), (191000, 0.99),
                      (195000, 0.999), (199000, 0.9999), (201000, 1.0)],
    }
    paths = []
    for name, rows in spectra.items():
        paths.append(os.path.join(work, name))
        percentile_file(paths[-1], rows)

    # Drawn as a user asks for it, through the command line: the figure
    # the plotter would save, with its latency scale from --log-latency.
    def drawn(words):
        saved = []
        keep = matplotlib.figure.Figure.savefig, sys.argv
        matplotlib.figure.Figure.savefig = lambda figure, *_, **__: \
            saved.append(figure)
        sys.argv = ["echo_bench_plot", *words, "-o", os.path.join(work, "x.png")]
        try:
            status = plot.main()
        finally:
            matplotlib.figure.Figure.savefig, sys.argv = keep
        check(status == 0 and len(saved) == 1,
              f"{words}: status {status}, {len(saved)} figures saved")
        return saved[0] if saved else matplotlib.pyplot.figure()

    for log_latency in (False, True):
        figure = drawn((["--log-latency"] if log_latency else []) + paths)
        axes = figure.axes[0]
        lines = axes.get_lines()
        check(len(lines) == 2, f"{len(lines)} lines for two files")
        legend = [t.get_text() for t in axes.get_legend().get_texts()]
        check(legend == ["closed.hgrm", "open.hgrm"], f"legend {legend}")
        for line in lines:
            rows = spectra.get(line.get_label())
            check(rows is not None, f"a line labelled {line.get_label()!r}")
            if rows is None:
                continue
            # Its own file's values, at x = 1/(1-p); the 100 % line has no
            # place on a log scale.
            want = [(1 / (1 - p), v) for v, p in rows if p < 1]
            got = list(zip(line.get_xdata(), line.get_ydata()))
            check(len(got) == len(want) and all(
                math.isclose(gx, wx, rel_tol=1e-9) and gy == wy
                for (gx, gy), (wx, wy) in zip(got, want)),
                f"{line.get_label()}: points {got}, not {want}")
            p99 = [x for x, v in got if v == dict((p, v) for v, p in rows)[0.99]]
            check(len(p99) == 1 and math.isclose(p99[0], 100, rel_tol=1e-9),
                  f"{line.get_label()}: p99 at x = {p99}, not 100")
        check(axes.get_xscale() == "log", "the percentile axis is not logarithmic")
        ticks = dict(zip([t.get_text() for t in axes.get_xticklabels()],
                         axes.get_xticks()))
        check(ticks.get("99 %") == 100 and ticks.get("50 %") == 2 and
              ticks.get("99.99 %") == 10000, f"percentile ticks {ticks}")
        scale = axes.get_yscale()
        check(scale == ("log" if log_latency else "linear"),
              f"latency axis {scale} with log_latency={log_latency}")
        matplotlib.pyplot.close(figure)

    # Each interval a step over its own time; the one with no message
    # completed has no p99, nor a rate (too few messages), and its
    # neighbours are not joined across it, nor across an interval missing
    # from the file (lines picked out).
    intervals = [(0.0, 0.5, 1280.0, 900.0), (0.5, 1.0, 720.0, 195000.0),
                 (1.0, 1.5, None, None), (1.5, 2.0, 1000.0, 850.0),
                 (2.5, 3.0, 640.0, 210000.0)]
    missing = (2.0, 2.5)
    run = os.path.join(work, "run.jsonl")
    with open(run, "w", encoding="utf-8") as out:
        for start, end, rate, p99 in intervals:
            p99_text = "null" if p99 is None else p99
            rate_text = "null" if rate is None else rate
            out.write(f'{{"interval": [{start}, {end}], "messages_per_s": '
                      f'{rate_text}, "p99_us": {p99_text}, "errors": 0}}\n')
        out.write('{"mode": "pingpong", "messages_per_s": 750.0}\n')
    figure = drawn(["--intervals", run])
    rate_axes, latency_axes = figure.axes
    for axes, column in ((rate_axes, 2), (latency_axes, 3)):
        (line,) = axes.get_lines()
        points = list(zip(line.get_xdata(), line.get_ydata()))

        def crossed(start, end):
            return any(points[i][0] <= start and points[i + 1][0] >= end and
                       not math.isnan(points[i][1]) and
                       not math.isnan(points[i + 1][1])
                       for i in range(len(points) - 1))

        check(not crossed(*missing), f"column {column}: a line across the "
              f"missing interval {missing}")
        for row in intervals:
            start, end, value = row[0], row[1], row[column]
            if value is None:
                check(not crossed(start, end), f"column {column}: a line "
                      f"across the interval without a figure, {start} to {end}")
                continue
            # The value held flat from the interval's start to its end.
            flat = any(points[i] == (start, value) and
                       points[i + 1] == (end, value)
                       for i in range(len(points) - 1))
            check(flat, f"column {column}: {start} to {end} not a step at "
                  f"{value}: {points}")
    matplotlib.pyplot.close(figure)

    # A capacity search: each percentile a line over the measured steps in
    # order of the rate achieved, the steps where the tool was the limit
    # apart and joined to none, the objective's bound across, the capacity
    # found upright; both axes logarithmic.
    search = os.path.join(work, "search.jsonl")
    measured = [(100, 5200, 7100, 7150, "held"), (195, 5250, 6900, 6950, "held"),
                (200, 480000, 720000, 730000, "server_behind"),
                (198, 5200, 8700, 8800, "held"),
                (199, 20000, 27000, 27500, "objective_broken")]
    tool = [(150, 60000, 90000, 95000, "tool_limit")]
    with open(search, "w", encoding="utf-8") as out:
        out.write('{"probe": "closed loop", "achieved": 196.0}\n')
        out.write('{"search": {"objectives": ["p99 <= 20 ms", '
                  '"p99.9 <= 500 us"], "start": 97}}\n')
        for number, (rate, p50, p99, p999, verdict) in \
                enumerate(measured + tool, start=1):
            out.write(f'{{"step": {number}, "asked": {rate}, "achieved": '
                      f'{rate}, "p50_us": {p50}, "p99_us": {p99}, '
                      f'"p999_us": {p999}, "verdict": "{verdict}"}}\n')
        out.write('{"answer": "server", "capacity": 198, "held": 198}\n')
    figure = drawn(["--capacity", search])
    axes = figure.axes[0]
    check(axes.get_xscale() == "log" and axes.get_yscale() == "log",
          "the search's axes are not both logarithmic")
    by_label = {line.get_label(): line for line in axes.get_lines()}
    ordered = sorted(measured)
    for column, label in ((1, "p50"), (2, "p99"), (3, "p99.9")):
        line = by_label.get(label)
        check(line is not None, f"no {label} line: {sorted(by_label)}")
        if line is not None:
            got = list(zip(line.get_xdata(), line.get_ydata()))
            want = [(row[0], row[column]) for row in ordered]
            check(got == want, f"{label}: {got}, not {want}")
    marked = by_label.get("p99, the tool was the limit")
    check(marked is not None and marked.get_linestyle() == "None" and
          list(zip(marked.get_xdata(), marked.get_ydata())) == [(150, 90000)],
          "the tool's step not marked apart")
    for text, bound in (("p99 <= 20 ms", 20000), ("p99.9 <= 500 us", 500)):
        line = by_label.get(f"objective {text}")
        check(line is not None and list(line.get_ydata()) == [bound, bound],
              f"objective {text} not across at {bound}")
    upright = by_label.get("capacity 198/s")
    check(upright is not None and list(upright.get_xdata()) == [198, 198],
          f"the capacity not marked at 198: {sorted(by_label)}")
    matplotlib.pyplot.close(figure)
    # The tool the limit: no capacity found, whatever the server held.
    with open(search, encoding="utf-8") as lines:
        kept = [line for line in lines if not line.startswith('{"answer"')]
    with open(search, "w", encoding="utf-8") as out:
        out.writelines(kept)
        out.write('{"answer": "tool", "capacity": null, "held": 198}\n')
    figure = drawn(["--capacity", search])
    labels = [line.get_label() for line in figure.axes[0].get_lines()]
    check("p99" in labels and
          not any(label.startswith("capacity") for label in labels),
          f"a capacity marked where the tool was the limit: {labels}")
    matplotlib.pyplot.close(figure)
finally:
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    os.rmdir(work)

# .hlog files, through echo_bench merge.
logs = sys.argv[2:4]


def log_maximum(path):
    """The largest round trip of a log, in µs: its intervals' maxima
    (Interval_Max, milliseconds), the tagged lateness aside."""
    with open(path, encoding="utf-8") as lines:
        return max(round(float(line.split(",")[2]) * 1000) for line in lines
                   if line[0].isdigit())


maxima = {os.path.basename(p): log_maximum(p) for p in logs}
check(len(set(maxima.values())) == 2, f"the logs' maxima are not apart: {maxima}")
figure = plot.histogram_figure(logs)
lines = figure.axes[0].get_lines()
check([line.get_label() for line in lines] == [os.path.basename(p) for p in logs],
      f"not one line a log: {[line.get_label() for line in lines]}")
# Each line its own log's figures, not the whole's: its own maximum.
for line in lines:
    check(max(line.get_ydata()) == maxima.get(line.get_label()),
          f"{line.get_label()} reaches {max(line.get_ydata())}, not its own "
          f"{maxima.get(line.get_label())}")
matplotlib.pyplot.close(figure)
# Merged, every file, in either order: the larger maximum is the first
# file's in one and the last's in the other.
for order in (logs, logs[::-1]):
    figure = plot.histogram_figure(order, merge=True)
    (line,) = figure.axes[0].get_lines()
    check(line.get_label() == "merged", f"labelled {line.get_label()}")
    check(max(line.get_ydata()) == max(maxima.values()),
          f"{order} merged reaches {max(line.get_ydata())}, not "
          f"{max(maxima.values())}")
    matplotlib.pyplot.close(figure)
figure = plot.intervals_figure(logs)
rate = figure.axes[0].get_lines()
check(len(rate) == 2, f"{len(rate)} lines of messages/s for two logs")
# Half-second intervals at 100 and 50 messages a second.
for line, expected in zip(rate, (100, 50)):
    values = [y for y in line.get_ydata() if not math.isnan(y)]
    check(values and all(abs(y - expected) <= expected * 0.1 for y in values),
          f"{line.get_label()}: messages/s {values}, not about {expected}")
matplotlib.pyplot.close(figure)

for failure in failures:
    print(f"plot_figures_test: {failure}", file=sys.stderr)
if failures:
    sys.exit(1)
print("plot_figures_test: percentiles where 1/(1-p) puts them, each line its "
      "own file's, both latency scales, intervals as steps, a capacity "
      "search")
