#!/bin/sh
# Prints the nginx configuration that the benchmarks run kelp against:
# one worker, keep-alive, sendfile, no access log, everything under a
# private prefix, and the same answer forms as kelp's bundle: the gzip copy
# beside each file (gzip_static) for clients that accept it, with Vary,
# an ETag and Cache-Control: no-cache.
#   bench/nginx_conf.sh PREFIX ROOT PORT > PREFIX/nginx.conf
#   nginx -p PREFIX -c PREFIX/nginx.conf
set -eu
prefix=$1
root=$2
port=$3
[ "$(id -u)" = 0 ] && echo "user root;"
cat <<CONF
worker_processes 1;
daemon off;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log;
events { worker_connections 1024; }
http {
  types {
    text/html html;
    text/css css;
    application/javascript js;
    image/png png;
    image/jpeg jpg;
    image/vnd.microsoft.icon ico;
    image/svg+xml svg;
    application/octet-stream eot;
    application/x-font-ttf ttf;
    application/font-woff woff;
    application/font-woff2 woff2;
  }
  default_type text/plain;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 120s;
  keepalive_requests 100000000;
  client_body_temp_path $prefix/body;
  proxy_temp_path $prefix/proxy;
  fastcgi_temp_path $prefix/fastcgi;
  uwsgi_temp_path $prefix/uwsgi;
  scgi_temp_path $prefix/scgi;
  gzip_static on;
  gzip_vary on;
  etag on;
  server {
    listen 127.0.0.1:$port;
    root $root;
    add_header Cache-Control no-cache;
  }
}
CONF
