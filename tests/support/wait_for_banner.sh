# Sourced by the test scripts that start the server themselves.
# wait_for_banner CONSOLE PID SECONDS: returns once the server started as
# PID has printed its banner's last line into the file CONSOLE; fails if
# the server ends first or SECONDS pass.
wait_for_banner() {
  _tenths=$(($3 * 10))
  until grep -q 'MASCARA SELECT' "$1" 2>/dev/null; do
    kill -0 "$2" 2>/dev/null || return 1
    _tenths=$((_tenths - 1))
    [ "$_tenths" -gt 0 ] || return 1
    sleep 0.1
  done
}
