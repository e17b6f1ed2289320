# The configurations of the proxies the network tests put in front of two
# echo backends (127.0.0.1:9001 and :9002), round robin, in TCP: sourced
# by proxy_test.sh and capacity_field_test.sh, which set what differs.

# haproxy_config FILE PORT IDLE BACKLOG [MAXCONN [GLOBAL_MAXCONN [LOGGED]]]:
# IDLE its client and server time-outs; MAXCONN the frontend's limit, past
# which connections wait in its queue (none when empty); GLOBAL_MAXCONN the
# process's (HAProxy's own when empty); LOGGED, when set, each connection
# logged on standard error.
haproxy_config() {
  cat >"$1" <<EOF
global
  log stderr format short local0 info
  ${6:+maxconn $6}
defaults
  mode tcp
  ${7:+log global}
  timeout connect 1s
  timeout client $3
  timeout server $3
frontend front
  bind 127.0.0.1:$2
  ${5:+maxconn $5}
  backlog $4
  default_backend echo
backend echo
  balance roundrobin
  server one 127.0.0.1:9001
  server two 127.0.0.1:9002
EOF
}

# nginx_config FILE WORK PORT WORKER_CONNECTIONS [IDLE [BACKLOG]]: WORK its
# folder (pid, error log proxy.log); IDLE its proxy_timeout (nginx's own
# when empty); BACKLOG its listen queue (the system's when empty).
nginx_config() {
  cat >"$1" <<EOF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off;
user root root;
worker_processes 1;
pid $2/nginx.pid;
error_log $2/proxy.log info;
events { worker_connections $4; }
stream {
  upstream echo {
    server 127.0.0.1:9001;
    server 127.0.0.1:9002;
  }
  server {
    listen 127.0.0.1:$3${6:+ backlog=$6};
    proxy_pass echo;
    proxy_connect_timeout 1s;
    ${5:+proxy_timeout $5;}
  }
}
EOF
}
