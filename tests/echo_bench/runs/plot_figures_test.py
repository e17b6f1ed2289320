"""What echo_bench_plot draws, read back from its figures rather than from
the picture's pixels: where each percentile lies, which file each line
is, the latency scale, and each interval as a step over its own time;
each picture asked for on the command line, as a user would.
A capacity search: its percentiles against the rate asked, left to
right, with nothing drawn for what was not measured; each objective in
its own percentile's colour; units on both axes and plain ticks in them;
its capacity and the tool's own steps.
From two .hlog files, one line a log labelled with its name, reaching
its own log's maximum, or one labelled "merged", whose 100 % point is the
larger of the two maxima, whichever file holds it.
Usage: python3 plot_figures_test.py PLOT LOG1 LOG2 (ECHO_BENCH set)
"""
import importlib.machinery
import importlib.util
import json
import math
import os
import re
import sys
import tempfile

import matplotlib
import matplotlib.figure
from matplotlib.colors import to_hex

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

    # A capacity search, in the order a search takes its steps: up by
    # twice, then halving the bracket. Each percentile is one line over
    # the server's steps in the order of the rate asked, left to right
    # (step 2 achieved less than the steps that held, so ordered by the
    # rate achieved its 720 ms would sit between their 7 ms); the step
    # that fell behind hollow on it; the steps that measured nothing (null
    # figures, achieved null or 0) on none; the tool's step apart.
    def search_file(name, objectives, steps, answer):
        path = os.path.join(work, name)
        with open(path, "w", encoding="utf-8") as out:
            out.write('{"probe": "closed loop", "achieved": 196.0}\n')
            out.write(json.dumps({"search": {"objectives": objectives,
                                             "start": 97}}) + "\n")
            for number, step in enumerate(steps, start=1):
                out.write(json.dumps({"step": number, **step}) + "\n")
            out.write(json.dumps(answer) + "\n")
        return path

    def step(asked, achieved, verdict, p50, p99, p999, **more):
        return {"asked": asked, "achieved": achieved, "p50_us": p50,
                "p99_us": p99, "p999_us": p999, "verdict": verdict, **more}

    taken = [step(100, 100.0, "held", 5200, 7100, 7150),
             step(200, 160.0, "server_behind", 480000, 720000, 730000),
             step(150, 140.0, "tool_limit", 60000, 90000, 95000),
             step(175, 175.0, "held", 5250, 6900, 6950),
             step(188, 188.0, "held", 5200, 8700, 8800),
             step(194, 194.0, "objective_broken", 20000, 27000, 27500),
             step(191, None, "server_behind", None, None, None),
             step(190, 0.0, "held", None, None, None)]
    server = sorted((s for s in taken if s["verdict"] != "tool_limit" and
                     s["p50_us"] is not None), key=lambda s: s["asked"])
    held = {"answer": "server", "capacity": 188, "held": 188}
    figure = drawn(["--capacity", search_file(
        "search.jsonl", ["p99 <= 20 ms", "p99.9 <= 500 us"], taken, held)])
    for axes in figure.axes[:1]:
        check(axes.get_xscale() == "log" and axes.get_yscale() == "log",
              "the search's axes are not both logarithmic")
        by_label = {line.get_label(): line for line in axes.get_lines()}
        for key, label in (("p50_us", "p50"), ("p99_us", "p99"),
                           ("p999_us", "p99.9")):
            line = by_label.get(label)
            check(line is not None, f"no {label} line: {sorted(by_label)}")
            if line is None:
                continue
            got = list(zip(line.get_xdata(), line.get_ydata()))
            want = [(s["asked"], s[key]) for s in server]
            check(got == want, f"{label}: {got}, not {want}")
            hollow = [other for other in axes.get_lines()
                      if to_hex(other.get_color()) ==
                      to_hex(line.get_color()) and
                      to_hex(other.get_markerfacecolor()) == "#ffffff"]
            points = [p for other in hollow
                      for p in zip(other.get_xdata(), other.get_ydata())]
            check(points == [(200, taken[1][key])],
                  f"{label}: drawn hollow {points}, not the step that fell "
                  "behind")
        marked = by_label.get("p99, the tool was the limit")
        check(marked is not None and marked.get_linestyle() == "None" and
              list(zip(marked.get_xdata(), marked.get_ydata())) ==
              [(150, 90000)], "the tool's step not marked apart")
        upright = by_label.get("capacity 188/s")
        check(upright is not None and list(upright.get_xdata()) == [188, 188],
              f"the capacity not marked at 188: {sorted(by_label)}")
    matplotlib.pyplot.close(figure)

    # Each objective's bound across in its own percentile's colour: p95's
    # drawn from the steps' p95_us where they carry it; where they do not
    # (echo_bench's steps carry p50, p99 and p99.9), the bound alone, in a
    # colour no other percentile has, and the legend says so.
    objectives = {"p95 <= 5 ms": ("p95", 5000), "p99 <= 20 ms": ("p99", 20000),
                  "p99.9 <= 500 us": ("p99.9", 500)}
    for carried in (True, False):
        steps = [dict(s, p95_us=s["p50_us"] and s["p50_us"] + 500)
                 if carried else s for s in taken]
        figure = drawn(["--capacity", search_file(
            "objectives.jsonl", list(objectives), steps, held)])
        for axes in figure.axes[:1]:
            curves = {line.get_label(): line for line in axes.get_lines()
                      if line.get_label() in ("p50", "p95", "p99", "p99.9")}
            colours = {label: to_hex(line.get_color())
                       for label, line in curves.items()}
            check(len(set(colours.values())) == len(colours),
                  f"two percentiles in one colour: {colours}")
            p95 = curves.get("p95")
            if carried:
                want = [(s["asked"], s["p50_us"] + 500) for s in server]
                check(p95 is not None and
                      list(zip(p95.get_xdata(), p95.get_ydata())) == want,
                      f"no p95 line of the steps' p95_us: {sorted(curves)}")
            else:
                check(p95 is None, "a p95 line from steps without p95_us")
            for text, (percentile, bound) in objectives.items():
                found = [line for line in axes.get_lines()
                         if line.get_label().startswith(f"objective {text}")]
                check(len(found) == 1 and
                      list(found[0].get_ydata()) == [bound, bound],
                      f"objective {text} not across at {bound}")
                if not found:
                    continue
                colour = to_hex(found[0].get_color())
                if percentile in curves:
                    check(colour == colours[percentile],
                          f"objective {text} in {colour}, its {percentile} "
                          f"line in {colours[percentile]}")
                else:
                    check(colour not in colours.values() and
                          f"no {percentile}" in found[0].get_label(),
                          f"objective {text}, with no {percentile} line, "
                          f"in {colour} ({colours}), labelled "
                          f"{found[0].get_label()!r}")
        matplotlib.pyplot.close(figure)

    # Units on both axes, the ticks plain numbers in them (never 6×10³),
    # at least three on each across the view, each label at its tick: the
    # latency unit picked from the range, the rates in k where they run to
    # thousands, a view of a few per cent in even steps.
    latency_tick = re.compile(r"\d{1,3}( \d{3})*(\.\d+)?")
    rate_tick = re.compile(r"\d+(\.\d+)?[kM]?")
    for unit, scale, rates, latencies, objective in (
            ("µs", 1, (1000, 8000, 64000), (40, 90, 300), "p99 <= 200 us"),
            ("ms", 1000, (100, 175, 200), (5200, 27000, 730000),
             "p99 <= 20 ms"),
            ("s", 1e6, (20, 25, 30), (800000, 1500000, 9000000),
             "p99 <= 2 s")):
        steps = [step(rate, rate, "held", value / 2, value, value)
                 for rate, value in zip(rates, latencies)]
        figure = drawn(["--capacity", search_file(
            "units.jsonl", [objective], steps,
            {"answer": "most", "capacity": rates[-1]})])
        for axes in figure.axes[:1]:
            figure.canvas.draw()
            check(f"({unit})" in axes.get_ylabel() and
                  "/s" in axes.get_xlabel(),
                  f"{unit}: axes labelled {axes.get_xlabel()!r}, "
                  f"{axes.get_ylabel()!r}")
            for axis, limits, pattern, unit_scale in (
                    (axes.xaxis, axes.get_xlim(), rate_tick, None),
                    (axes.yaxis, axes.get_ylim(), latency_tick, scale)):
                shown = [(place, label.get_text()) for place, label in
                         zip(axis.get_majorticklocs(),
                             axis.get_majorticklabels())
                         if limits[0] <= place <= limits[1]]
                # Spread over the view, not bunched at one end of it.
                check(len(shown) >= 3 and
                      math.log(shown[-1][0] / shown[0][0]) >=
                      math.log(limits[1] / limits[0]) / 2,
                      f"{unit}: ticks {shown} in {limits}")
                for place, text in shown:
                    plain = text.replace(" ", "")
                    value = float(plain.rstrip("kM")) * (
                        1e3 if plain.endswith("k") else
                        1e6 if plain.endswith("M") else 1) \
                        if pattern.fullmatch(text) else math.nan
                    check(math.isclose(value * (unit_scale or 1), place,
                                       rel_tol=1e-3),
                          f"{unit}: {text!r} at {place}")
                unlabelled = [label.get_text() for label in
                              axis.get_minorticklabels() if label.get_text()]
                check(not unlabelled, f"{unit}: minor ticks {unlabelled}")
        matplotlib.pyplot.close(figure)

    # The tool the limit: no capacity found, whatever the server held.
    figure = drawn(["--capacity", search_file(
        "tool.jsonl", ["p99 <= 20 ms"], taken,
        {"answer": "tool", "capacity": None, "held": 188})])
    labels = [line.get_label() for line in figure.axes[0].get_lines()] \
        if figure.axes else []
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
