// The request gate's reading of Host and Sec-Fetch-Site: which names the
// appliance answers to, the -a list, and the 403 text and log line for a
// refused name.
#include "host_check.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "monotonic_clock.h"
#include "text_check.h"

enum {
  MAX_ALLOWED_HOSTS = 16,
  MAX_HOST_NAME_LEN = 253, // the longest DNS name
  HOST_NAME_SIZE = MAX_HOST_NAME_LEN + 1,
  MAX_LOGGED_HOSTS = 32,
  // Refusal lines: at most this many at once, then one more each
  // REFUSAL_LOG_EVERY_MS; a name logged is not logged again for
  // REFUSAL_LOG_AGAIN_MS while it stays among the last MAX_LOGGED_HOSTS.
  REFUSAL_LOG_BURST = 10,
  REFUSAL_LOG_EVERY_MS = 6000,
  REFUSAL_LOG_AGAIN_MS = 60 * 60 * 1000,
};

static char allowed_hosts[MAX_ALLOWED_HOSTS][HOST_NAME_SIZE];
static int allowed_count = 0;

// Names that were refused and logged lately, with when. A flood of
// made-up names neither floods the journal nor silences it for good: the
// oldest entry makes room, and the lines keep a bounded rate.
static struct {
  char name[HOST_NAME_SIZE];
  long long logged_ms;
} logged_hosts[MAX_LOGGED_HOSTS];
static int logged_count = 0;
static long long log_credit_ms = -1; // refusal lines in hand, as time

// Copies the first `len` bytes of `text` without one trailing dot, which
// names the same host. False when that is longer than a DNS name can be.
static bool copy_name(char *out, const char *text, size_t len) {
  if (len > 0 && text[len - 1] == '.') len--;
  if (len > MAX_HOST_NAME_LEN) return false;
  memcpy(out, text, len);
  out[len] = '\0';
  return true;
}

int host_check_allow(const char *names) {
  int count = allowed_count;
  const char *p = names;
  while (*p != '\0') {
    size_t len = strcspn(p, ",");
    if (len > 0) {
      if (count == MAX_ALLOWED_HOSTS ||
          !copy_name(allowed_hosts[count], p, len))
        return -1;
      if (allowed_hosts[count][0] != '\0') count++;
    }
    p += len;
    if (*p == ',') p++;
  }
  allowed_count = count;
  return 0;
}

// A Host value taken apart: the name (brackets of an IPv6 literal removed)
// and whether it was written as an IPv6 literal.
struct host_parts {
  const char *name;
  size_t len;
  bool ipv6;
};

// Splits "name", "name:port", "[v6]" or "[v6]:port"; a bare IPv6 literal
// (more than one colon, no brackets) is taken whole. False when the value
// has no such form.
static bool split_host(const char *host, struct host_parts *parts) {
  const char *rest;
  if (host[0] == '[') {
    const char *close = strchr(host, ']');
    if (close == nullptr) return false;
    *parts = {host + 1, (size_t)(close - host - 1), true};
    rest = close + 1;
  } else {
    const char *colon = strchr(host, ':');
    if (colon != nullptr && strchr(colon + 1, ':') != nullptr) {
      *parts = {host, strlen(host), true};
      return true;
    }
    *parts = {host, colon != nullptr ? (size_t)(colon - host) : strlen(host),
              false};
    rest = host + parts->len;
  }
  if (*rest == '\0') return true;
  if (*rest != ':') return false;
  for (const char *d = rest + 1; *d != '\0'; d++)
    if (!isdigit((unsigned char)*d)) return false;
  return true;
}

static bool is_ip_literal(const char *name, bool ipv6) {
  unsigned char addr[16];
  return inet_pton(ipv6 ? AF_INET6 : AF_INET, name, addr) == 1;
}

// This machine's host name and that name with ".local" (mDNS). Asked for
// at every check, so a renamed appliance is found under its new name.
static bool is_own_name(const char *name) {
  char own[HOST_NAME_SIZE];
  if (gethostname(own, sizeof(own)) != 0) return false;
  own[sizeof(own) - 1] = '\0';
  size_t own_len = strlen(own);
  if (own_len > 0 && own[own_len - 1] == '.') own[--own_len] = '\0';
  if (own_len == 0) return false;
  if (strcasecmp(name, own) == 0) return true;
  return strncasecmp(name, own, own_len) == 0 &&
         strcasecmp(name + own_len, ".local") == 0;
}

static bool is_allowed_name(const char *name) {
  if (strcasecmp(name, "localhost") == 0 || is_own_name(name)) return true;
  for (int i = 0; i < allowed_count; i++)
    if (strcasecmp(name, allowed_hosts[i]) == 0) return true;
  return false;
}

bool host_allowed(const char *host) {
  struct host_parts parts;
  char name[HOST_NAME_SIZE];
  if (host == nullptr || !split_host(host, &parts) ||
      !copy_name(name, parts.name, parts.len) || name[0] == '\0')
    return false;
  if (parts.ipv6) return is_ip_literal(name, true);
  return is_ip_literal(name, false) || is_allowed_name(name);
}

bool fetch_site_allowed(const char *fetch_site) {
  return fetch_site == nullptr || strcasecmp(fetch_site, "same-origin") == 0 ||
         strcasecmp(fetch_site, "none") == 0;
}

// The request's text made safe to show in a log line or an answer: at most
// 253 bytes, and every byte that cannot be part of a host name shown as '?'.
static void printable_name(char *out, const char *text, size_t len) {
  printable(out, HOST_NAME_SIZE, text, len, PRINTABLE_NAME);
}

// The name part of a refused Host value, for the messages: the whole value
// when it has no host[:port] form.
static void refused_name(char *out, const char *host) {
  struct host_parts parts;
  if (split_host(host, &parts)) {
    if (parts.len > 0 && parts.name[parts.len - 1] == '.') parts.len--;
    printable_name(out, parts.name, parts.len);
  } else
    printable_name(out, host, strlen(host));
}

bool refusal_worth_logging(const char *name, long long now_ms) {
  int oldest = 0;
  for (int i = 0; i < logged_count; i++) {
    if (strcasecmp(logged_hosts[i].name, name) == 0 &&
        now_ms - logged_hosts[i].logged_ms < REFUSAL_LOG_AGAIN_MS)
      return false;
    if (logged_hosts[i].logged_ms < logged_hosts[oldest].logged_ms) oldest = i;
  }
  // The credit is kept as the time from which the burst would be full.
  long long full_at =
      now_ms - (long long)REFUSAL_LOG_BURST * REFUSAL_LOG_EVERY_MS;
  if (log_credit_ms < full_at) log_credit_ms = full_at;
  if (log_credit_ms + REFUSAL_LOG_EVERY_MS > now_ms) return false;
  log_credit_ms += REFUSAL_LOG_EVERY_MS;
  int slot = -1;
  for (int i = 0; i < logged_count && slot < 0; i++)
    if (strcasecmp(logged_hosts[i].name, name) == 0) slot = i;
  if (slot < 0)
    slot = logged_count < MAX_LOGGED_HOSTS ? logged_count++ : oldest;
  snprintf(logged_hosts[slot].name, sizeof logged_hosts[slot].name, "%s", name);
  logged_hosts[slot].logged_ms = now_ms;
  return true;
}

static void log_refusal(const char *name) {
  if (!refusal_worth_logging(name, monotonic_ms())) return;
  fprintf(stderr,
          "refused host name \"%s\": start kelp with --allow-host %s to "
          "allow it\n",
          name, name);
}

int request_refusal(const char *host, const char *fetch_site,
                    const char *foreign_origin, char *body, size_t size) {
  int len;
  if (host == nullptr) {
    len = snprintf(body, size, "403 Forbidden: the request names no host\n");
  } else if (!host_allowed(host)) {
    char name[HOST_NAME_SIZE];
    refused_name(name, host);
    log_refusal(name);
    len = snprintf(body, size,
                   "403 Forbidden: the host name \"%s\" is not allowed; "
                   "start kelp with --allow-host %s to allow it\n",
                   name, name);
  } else if (!fetch_site_allowed(fetch_site)) {
    char site[HOST_NAME_SIZE];
    printable_name(site, fetch_site, strlen(fetch_site));
    len = snprintf(body, size,
                   "403 Forbidden: a request sent by another site "
                   "(Sec-Fetch-Site: %s)\n",
                   site);
  } else if (foreign_origin != nullptr) {
    char origin[HOST_NAME_SIZE];
    printable_text(origin, sizeof origin, foreign_origin);
    len = snprintf(body, size,
                   "403 Forbidden: a request sent by another site "
                   "(Origin: %s)\n",
                   origin);
  } else {
    return 0;
  }
  // A refusal always has a body, so that 0 keeps meaning "let through".
  if (len <= 0) len = snprintf(body, size, "403 Forbidden\n");
  return (size_t)len < size ? len : (int)size - 1;
}
