// Opening an MPD connection within one limit for the whole of it: the
// host name's lookup, the TCP (or Unix socket) connect and MPD's greeting
// together, however slowly the greeting trickles in or the name server
// answers. libmpdclient's own connect bounds each read only, so a peer
// that sends its greeting a byte at a time could hold the caller for
// minutes, and the C library's lookup has no limit of its own.
#pragma once

#include <stddef.h>

struct mpd_connection;

// The reason given when memory ran out, as kelp has always logged it.
#define MPD_CONNECT_OUT_OF_MEMORY "Out of memory."

// Who may cut a connect in progress, as a stop does: `begin` is called with
// each socket as soon as it is made, `end` once the connect is done with it
// (before the socket is closed or handed on); `end` returns true when the
// socket was cut meanwhile, and the connect then fails ("Timeout").
struct mpd_connect_guard {
  void (*begin)(void *data, int fd);
  bool (*end)(void *data);
  void *data;
};

// Connects to MPD at `host` and `port` as mpd_connection_new names them (a
// host name or address, a Unix socket path, or "@" and an abstract socket
// name; port 0 for the default) and reads the greeting, all within
// `total_ms`; the connection's read limit is `total_ms` too until the
// caller sets another. Returns the connection, which carries an error when
// MPD's greeting was not one (as mpd_connection_new's would). nullptr when
// no connection was made: `error` then holds the reason in libmpdclient's
// words ("Timeout", "Connection refused", "Failed to resolve host name",
// "Connection closed by the server", MPD_CONNECT_OUT_OF_MEMORY). Each socket
// is shown to `guard` (nullptr: none) while the connect uses it.
struct mpd_connection *
mpd_connect_guarded(const char *host, unsigned port, int total_ms,
                    const struct mpd_connect_guard *guard, char *error,
                    size_t error_size);
// The same on the MPD thread: the socket is registered as the request in
// progress, so that stopping the thread cuts a connect too.
struct mpd_connection *mpd_connect_within(const char *host, unsigned port,
                                          int total_ms, char *error,
                                          size_t error_size);
