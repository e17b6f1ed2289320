"""The arithmetic of the benchmark scripts in bench/, from a fixed small
input of runs worked out by hand: the tables bench/README.md and
bench/results.md quote are made by it, so a slip in a median, a ratio
or a unit would stand there unseen. Each input is chosen so that the
usual slips give another figure: medians apart from means, a median of
ratios apart from the ratio of medians, one connection or one round not
the same as another.
Usage: python3 bench_arithmetic_test.py BENCH_DIR
"""
import json
import os
import subprocess
import sys
import tempfile

bench = sys.argv[1]
work = tempfile.mkdtemp()
failures = []


def script(name, *words, stdin=None):
    run = subprocess.run([sys.executable, os.path.join(bench, name), *words],
                         input=stdin, capture_output=True, text=True,
                         timeout=60)
    if run.returncode != 0:
        failures.append(f"{name}: status {run.returncode}: {run.stderr}")
    return run.stdout


def expect(name, output, lines):
    for line in lines:
        if line not in output.splitlines():
            failures.append(f"{name}: no line {line!r} in:\n{output}")


def written(name, text):
    path = os.path.join(work, name)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    return path


try:
    # KiB a connection: (median RSS at N - median at 1) / (N - 1); a failed
    # round left out of its median, a load that always failed said so.
    runs = written("memory.txt", "\n".join([
        "pingpong 64 1 5000", "pingpong 64 1 5600", "pingpong 64 1 4800",
        "pingpong 64 1000 25000", "pingpong 64 1000 24000",
        "pingpong 64 1000 failed", "stream 8000 1 6000",
        "stream 8000 1000 failed"]) + "\n")
    expect("connection_memory_table.py",
           script("connection_memory_table.py", runs, "3"), [
               "| pingpong 64 B | 1 | 4.9 (4.7–5.5) |  |",
               "| pingpong 64 B | 1,000 | 23.9 (23.4–24.4) | 19.52 |",
               "| stream 8000 B | 1,000 | failed | |"])

    # The tool's cost: medians of each round's own ratio, not the ratio of
    # the medians (2.5 / 1.0 here).
    def report(**figures):
        return json.dumps(figures)
    lines = []
    for tool, server, mbs in ((2.0, 1.0, 500), (3.0, 1.0, 700),
                              (2.5, 2.0, 600)):
        lines.append("now stream " + report(
            client_cpu_ms_per_mb=tool, server_cpu_ms_per_mb=server,
            mb_per_s=mbs))
    for tool, server, p99, late in ((0.4, 0.2, 100, 10), (0.6, 0.2, 300, 30),
                                    (0.5, 0.4, 200, 20)):
        lines.append("now rate100 " + report(
            client_cpu_ms_per_mb=tool, server_cpu_ms_per_mb=server,
            p99_us=p99, schedule_late_p99_us=late))
    lines.append("now rate1000 " + report(
        client_cpu_ms_per_mb=None, server_cpu_ms_per_mb=0.2, p99_us=1))
    expect("tool_cost_table.py",
           script("tool_cost_table.py", written("cost.txt",
                                                "\n".join(lines) + "\n")), [
               "now stream to baseline_echo: tool 2.500 (2.000-3.000) ms/MB, "
               "server 1.000 (1.000-2.000) ms/MB, tool/server 2.000 "
               "(1.250-3.000), 600 (500-700) MB/s",
               "now --rate 100 to echo_server: tool/server processor time "
               "2.00 (1.25-3.00), latency p99 200 (100-300) us, sent late "
               "p99 20 (10-30) us",
               "now rate1000: the tool's own time was not reported"])

    # µs a message: the tools' processor time over the messages of the
    # run (messages/s times its seconds); the server's share of a
    # processor over the same seconds; two processes and auto over one.
    rounds = [("1", 1000, 0.06, 0.02, 1, 1.0), ("2", 1500, 0.10, 0.06, 2, 1.6),
              ("auto", 2400, 0.15, 0.144, 4, 2.0),
              ("1", 1200, 0.08, 0.036, 1, 1.2), ("2", 2000, 0.12, 0.1, 2, 2.0),
              ("auto", 3000, 0.20, 0.24, 4, 2.0),
              ("1", 900, 0.07, 0.036, 1, 0.8), ("2", 1800, 0.11, 0.108, 2, 1.8),
              ("auto", 2000, 0.13, 0.2, 4, 2.0)]
    stdin = "".join(f"{n} " + report(messages_per_s=rate, mb_per_s=mbs,
                                     seconds=2, client_cpu_s=cpu,
                                     processes=ran, server_cpu_s=server)
                    + "\n"
                    for n, rate, mbs, cpu, ran, server in rounds)
    expect("processes_table.py",
           script("processes_table.py", "2", "0-3", "4-7", "stream",
                  stdin=stdin), [
               "| 1 | 1000 (900-1200) | 0.07 (0.06-0.08) | 15.00 (10.00-20.00) "
               "| 50 (40-60) |",
               "| 2 | 1800 (1500-2000) | 0.11 (0.10-0.12) | 25.00 (20.00-30.00) "
               "| 90 (80-100) |",
               "| auto (4) | 2400 (2000-3000) | 0.15 (0.13-0.20) | "
               "40.00 (30.00-50.00) | 100 (100-100) |",
               "2 / 1: messages/s x1.80, processor time per message x1.67",
               "auto / 1: messages/s x2.40, processor time per message x2.67",
               f"(stream: 3 rounds of 2 s; the tool on processors 0-3, the "
               f"server on 4-7, of {os.cpu_count()})"])

    # The processors split between the tool and the server: halves, the
    # odd one the server's, each at least one.
    for processors, sets in ((1, "0-0 0"), (2, "0-0 1-1"), (4, "0-1 2-3"),
                             (15, "0-6 7-14")):
        said = script("processes_table.py", "split", str(processors)).strip()
        if said != sets:
            failures.append(f"processes_table.py split {processors}: "
                            f"{said!r}, not {sets!r}")

    # Connections a second: the medians of the runs that passed; one that
    # failed counted, not in them.
    lines = [f"echo_server 8 " + report(errors=0, connections_per_s=rate,
                                        p50_us=p50, p99_us=p99, max_us=top)
             for rate, p50, p99, top in ((9000, 40, 90, 900),
                                         (12000, 30, 70, 700),
                                         (10000, 35, 80, 1000))]
    lines.append("echo_server 8 " + report(errors=1, failure="refused"))
    expect("connect_churn_table.py",
           script("connect_churn_table.py",
                  written("churn.txt", "\n".join(lines) + "\n"), "4", "3"), [
               "| 8 | echo_server | 1 of 4 runs failed: refused | | | |",
               "| 8 | echo_server | 10,000 (9,000–12,000) | 35 (30–40) | "
               "80 (70–90) | 900 (700–1,000) |"])

    # bench/compare's table: each server's medians with their spread, and
    # echo_server's ratios to the others, the cost per echo in pingpong and
    # per MB in stream, the throughput in messages/s and MB/s.
    def run(server, mode, size, cost, rate, mbs, p50=None, p99=None):
        figures = {"mode": mode, "connections": 1, "size": size,
                   "payload": "binary", "messages_per_s": rate,
                   "mb_per_s": mbs, "p50_us": p50, "p99_us": p99}
        figures["server_cpu_us_per_message" if mode == "pingpong"
                else "server_cpu_ms_per_mb"] = cost
        return json.dumps({"server": server, "run": 1, "figures": figures})
    ours, to_file = "echo_server", "echo_server (console to a file)"
    lines = [run(ours, "pingpong", 64, cost, rate, mbs, p50, p99)
             for cost, rate, mbs, p50, p99 in (
                 (2.0, 10000, 0.64, 50, 90), (3.0, 12000, 0.77, 60, 100),
                 (2.2, 11000, 0.70, 55, 95))]
    for _ in range(3):
        lines += [
            run(to_file, "pingpong", 64, 4.4, 9000, 0.58, 70, 120),
            run("baseline_echo", "pingpong", 64, 1.1, 22000, 1.41, 44, 80),
            run("Node.js pipe", "pingpong", 64, 8.8, 5500, 0.35, 110, 200),
            run("echo_server (before)", "pingpong", 64, 4.4, 5500, 0.35, 60,
                99),
            run(ours, "stream", 8000, 3.0, 37500, 300),
            run(to_file, "stream", 8000, 4.5, 37500, 300),
            run("baseline_echo", "stream", 8000, 1.5, 75000, 600),
            run("Node.js pipe", "stream", 8000, 6.0, 18750, 150)]
    results = written("results.jsonl", "\n".join(lines) + "\n")
    peaks = written("peaks.txt", "echo_server 1800\necho_server 2100\n"
                    "echo_server (console to a file) 1700\nbaseline_echo 900\n")
    markdown, ratios = os.path.join(work, "r.md"), os.path.join(work, "r.dat")
    script("tabulate.py", results, markdown, ratios, peaks)
    with open(markdown, encoding="utf-8") as text:
        table = text.read()
    expect("tabulate.py", table, [
        "| pingpong 1×64 B | echo_server | 2.20 (2.00–3.00) µs/echo | "
        "11,000 (10,000–12,000) | 0.7 (0.6–0.8) | 55 (50–60) | 95 (90–100) |",
        "| stream 1×8000 B | baseline_echo | 1.50 (1.50–1.50) ms/MB | "
        "75,000 (75,000–75,000) | 600.0 (600.0–600.0) | – | – |",
        "| pingpong 1×64 B | 2.00 | 0.25 | 2.00 | 0.50 | 2.00 | 1.25 |",
        "| stream 1×8000 B | 2.00 | 0.50 | 1.50 | 0.50 | 2.00 | – |",
        "| pingpong 1×64 B | 0.50 | 2.00 |",
        "Highest resident size over all loads (63 clients streaming among "
        "them): echo_server 2,100 KiB, echo_server (console to a file) "
        "1,700 KiB, baseline_echo 900 KiB."])
    if "3 interleaved rounds" not in table:
        failures.append(f"tabulate.py: not 3 rounds: {table}")
    with open(ratios, encoding="utf-8") as chart:
        expect("tabulate.py's chart", chart.read(), [
            '"pingpong 1x64 B" 2.000 0.250', '"stream 1x8000 B" 2.000 0.500'])
finally:
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    os.rmdir(work)

for failure in failures:
    print(f"bench_arithmetic_test: {failure}", file=sys.stderr)
if failures:
    sys.exit(1)
print("bench_arithmetic_test: connection_memory, tool_cost, processes, "
      "connect_churn and compare's tables from runs worked out by hand")
