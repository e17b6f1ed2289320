#!/bin/sh
# echo_bench's plotter draws a PNG from two --histogram files (on either
# latency scale) and one from a run's interval lines, and refuses a file
# that is not what it should be or holds nothing to draw, or a Python
# without matplotlib, with one line and the exit status 2; what it draws is
# read back from its figures by plot_figures_test.py.
# From two interval logs (../fixtures/plot_run1.hlog, plot_run2.hlog: two
# runs at --rate 100 and 50, half-second intervals), read through ECHO_BENCH's
# merge: the spectrum and the intervals, one line a log or merged; a log
# that cannot be merged is refused the same way, a failed run's drawn as
# any. A capacity search from
# its JSON (plot_search.jsonl), and a file with no steps refused.
# Usage: plot_test.sh PLOT ECHO_BENCH
set -eu
plot=$1
export ECHO_BENCH=$2
logs=$(cd "$(dirname "$0")/../fixtures" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "plot_test: $*" >&2; exit 1; }

# Two small percentile files, as echo_bench --histogram writes them.
for name in closed open; do
  scale=1
  [ $name = open ] && scale=40
  {
    printf '%12s %14s %10s %14s\n\n' Value Percentile TotalCount '1/(1-Percentile)'
    for line in "50 0.5 500 2.00" "90 0.9 900 10.00" "99 0.99 990 100.00" \
      "120 0.999 999 1000.00" "150 1.0 1000 inf"; do
      set -- $line
      printf '%12.3f %2.12f %10d %14s\n' $(($1 * scale)) "$2" "$3" "$4"
    done
    echo '#[Mean    =       60.000, StdDeviation   =       20.000]'
    echo '#[Max     =      150.000, Total count    =         1000]'
  } >"$work/$name.hgrm"
done
is_png() { [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ]; }

"$plot" "$work/closed.hgrm" "$work/open.hgrm" -o "$work/spectrum.png"
is_png "$work/spectrum.png" || fail "no PNG from two histogram files"
[ "$(wc -c <"$work/spectrum.png")" -gt 10000 ] || fail "an empty picture"
"$plot" --log-latency "$work/closed.hgrm" "$work/open.hgrm" -o "$work/log.png"
is_png "$work/log.png" || fail "no PNG with --log-latency"

for t in 0 1 2 3; do
  echo "{\"interval\": [$t, $((t + 1))], \"messages_per_s\": 1000.0, \"mb_per_s\": 0.06, \"p50_us\": 80.0, \"p99_us\": $((t * 1000 + 100)).0, \"max_us\": 9000.0, \"errors\": 0}"
done >"$work/run.jsonl"
echo '{"mode": "pingpong", "messages_per_s": 1000.0}' >>"$work/run.jsonl"
"$plot" --intervals "$work/run.jsonl" -o "$work/intervals.png"
is_png "$work/intervals.png" || fail "no PNG from interval lines"

for words in "" "--merged" "--intervals" "--intervals --merged"; do
  rm -f "$work/hlog.png"
  # shellcheck disable=SC2086
  "$plot" $words "$logs/plot_run1.hlog" "$logs/plot_run2.hlog" -o "$work/hlog.png"
  is_png "$work/hlog.png" || fail "no PNG from two .hlog files with '$words'"
done
# A failed run's log (its merge fails, status 1) is still drawn: what it
# measured until it failed.
sed -e 's/, errors 0,/, errors 1,/' \
  -e 's/^#\[echo_bench run: /#[echo_bench failure: connection 1 to 127.0.0.1:9: closed]\n&/' \
  "$logs/plot_run1.hlog" >"$work/failed.hlog"
status=0
"$ECHO_BENCH" merge "$work/failed.hlog" >/dev/null 2>&1 || status=$?
[ $status -eq 1 ] || fail "a failed run's log merges with status $status, not 1"
for words in "" "--intervals"; do
  rm -f "$work/failed.png"
  # shellcheck disable=SC2086
  "$plot" $words "$work/failed.hlog" -o "$work/failed.png" ||
    fail "a failed run's log not drawn with '$words'"
  is_png "$work/failed.png" || fail "no PNG from a failed run's log with '$words'"
done
head -n 5 "$logs/plot_run1.hlog" >"$work/cut.hlog"
# A capacity search's JSON as echo_bench capacity --json wrote it
# (plot_search.jsonl: the hold server at 5 ms).
"$plot" --capacity "$logs/plot_search.jsonl" -o "$work/search.png"
is_png "$work/search.png" || fail "no PNG from a capacity search"
head -n 2 "$logs/plot_search.jsonl" >"$work/no_steps.jsonl"

# Refused, each with one line and status 2.
printf 'Value Percentile\nnot a number\n' >"$work/bad.hgrm"
echo 'not json' >"$work/bad.jsonl"
# A --json run without --interval: its report alone, nothing to draw.
tail -1 "$work/run.jsonl" >"$work/report.jsonl"
# Percentiles written as 0 to 100 would put 99 % at 1/(1-99), off the
# picture's left edge, and leave only the 0 % line where it belongs.
{
  printf '%12s %14s %10s %14s\n\n' Value Percentile TotalCount '1/(1-Percentile)'
  for line in "40 0.0 1 1.00" "50 50.0 500 2.00" "99 99.0 990 100.00" "150 100.0 1000 inf"; do
    set -- $line
    printf '%12.3f %14s %10d %14s\n' "$1" "$2" "$3" "$4"
  done
} >"$work/hundred.hgrm"
for words in "$work/bad.hgrm" "$work/closed.hgrm $work/bad.hgrm" \
  "$work/closed.hgrm $work/hundred.hgrm" "--intervals $work/bad.jsonl" \
  "--intervals $work/report.jsonl" "$work/missing.hgrm" \
  "--intervals --log-latency $work/run.jsonl" \
  "$logs/plot_run1.hlog $work/cut.hlog" "--merged $work/closed.hgrm" \
  "--intervals $work/run.jsonl $logs/plot_run1.hlog" \
  "--capacity $work/no_steps.jsonl" "--capacity $work/bad.jsonl" \
  "--capacity $logs/plot_search.jsonl $logs/plot_search.jsonl"; do
  status=0
  # shellcheck disable=SC2086
  "$plot" $words -o "$work/never.png" 2>"$work/err" || status=$?
  [ $status -eq 2 ] || fail "$words: status $status, not 2"
  [ "$(wc -l <"$work/err")" -eq 1 ] || fail "$words: not one line: $(cat "$work/err")"
  [ ! -e "$work/never.png" ] || fail "$words: a picture from a bad file"
done

# Without matplotlib: one line that says what to install, status 2; --help
# needs none.
mkdir -p "$work/without/matplotlib"
echo 'raise ImportError("No module named matplotlib")' >"$work/without/matplotlib/__init__.py"
PYTHONPATH=$work/without "$plot" --help | grep -q -- --log-latency ||
  fail "--help needs matplotlib"
status=0
PYTHONPATH=$work/without "$plot" "$work/closed.hgrm" -o "$work/never.png" 2>"$work/err" ||
  status=$?
[ $status -eq 2 ] && [ "$(wc -l <"$work/err")" -eq 1 ] ||
  fail "without matplotlib: status $status, $(cat "$work/err")"
want="python3 -m pip install matplotlib"
[ -e /etc/debian_version ] && want="apt install python3-matplotlib"
grep -q "matplotlib.*$want" "$work/err" || fail "without matplotlib: $(cat "$work/err")"

/usr/bin/python3 "$(dirname "$0")/plot_figures_test.py" "$plot" \
  "$logs/plot_run1.hlog" "$logs/plot_run2.hlog"
echo "plot_test: ten pictures drawn, thirteen bad inputs refused, and a Python without matplotlib"
