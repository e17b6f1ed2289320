#!/bin/sh
# Checks that programs built in the portable POSIX configuration call none
# of Linux's own functions.
# Usage: portable_imports.sh PROGRAM...
set -eu
status=0
for program in "$@"; do
  linux_only=$(nm -D --undefined-only "$program" |
    awk '{ print $NF }' | grep -E '^(epoll_|accept4|eventfd|signalfd|timerfd_|inotify_|splice|sendfile|pipe2)' || true)
  if [ -n "$linux_only" ]; then
    echo "$program calls Linux's own:" $linux_only >&2
    status=1
  else
    echo "$program: no Linux-only call among $(nm -D --undefined-only "$program" | wc -l) imports"
  fi
done
exit $status
