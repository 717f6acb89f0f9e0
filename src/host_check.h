// Who may reach the appliance's controls (the WebSocket and the hook
// endpoint). A web page on any site can make a visitor's browser send
// requests here, and with a name of its own that resolves to the appliance
// (DNS rebinding) even pass the Origin check. So a request is let through
// only when its Host header names the appliance under a name the attacker
// cannot own, and the browser does not say that another site sent it.
#pragma once

#include <stddef.h>

// Adds the names of a comma-separated list (option -a) to the names the
// appliance answers to. Empty entries are skipped. Returns 0, or -1 when a
// name is too long or the list is full (nothing of `names` is then kept).
int host_check_allow(const char *names);

// True when `host` (a Host header value, port included) is an IP address
// literal, "localhost", this machine's host name, that name with ".local",
// or a name given to host_check_allow. Names compare without regard to
// letter case; a trailing dot is ignored.
bool host_allowed(const char *host);

// True when a Sec-Fetch-Site value lets the request through: absent,
// "same-origin" or "none" (typed into the address bar).
bool fetch_site_allowed(const char *fetch_site);

// Checks a request's Host and Sec-Fetch-Site headers (either may be nullptr)
// and its Origin: `foreign_origin` is the Origin header when it names
// another host than Host, else nullptr. Returns 0 when the request may go
// on; otherwise writes the text of the refusal, for the 403 answer's body,
// into `body` and returns its length. A refused host name is logged on
// standard error when refusal_worth_logging says so.
int request_refusal(const char *host, const char *fetch_site,
                    const char *foreign_origin, char *body, size_t size);

// Whether the refusal of `name` at `now_ms` (monotonic) gets a log line,
// noting it if so: not when the same name was logged within the hour, and
// at most 10 lines at once, then one each 6 s, however many names come.
bool refusal_worth_logging(const char *name, long long now_ms);
