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

// Checks a request's Host and Sec-Fetch-Site headers (either may be nullptr).
// Returns 0 when the request may go on; otherwise writes the text of the
// refusal, for the 403 answer's body, into `body` and returns its length.
// A refused host name is logged once on standard error.
int request_refusal(const char *host, const char *fetch_site, char *body,
                    size_t size);
