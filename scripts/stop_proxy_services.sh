#!/bin/sh
# Stops the proxies' own services, and xinetd's, and keeps them from
# starting at boot: their packages start and enable them where they can,
# but echo_bench's tests start their own, and a service would hold the
# ports its default configuration names. With systemd or with sysvinit's scripts.
# (ECHO_SYSTEMD_RUN and ECHO_INIT_D name where each is seen, for a test.)
set -u
systemd_run=${ECHO_SYSTEMD_RUN:-/run/systemd/system}
init_d=${ECHO_INIT_D:-/etc/init.d}
for service in haproxy nginx xinetd; do
  if [ -d "$systemd_run" ]; then
    systemctl disable --now "$service" || true
  elif [ -e "$init_d/$service" ]; then
    service "$service" stop || true
    update-rc.d "$service" disable || true
  fi
done
