// Content negotiation and revalidation for the embedded assets: what a
// request's Accept-Encoding allows, and whether its If-None-Match names
// the copy that would be sent.
#pragma once

// True when an Accept-Encoding value asks for gzip at least as much as for
// the unencoded bytes. gzip (or its alias x-gzip) is wanted when listed, or
// covered by "*", with a q-value above 0; the unencoded form is preferred
// only when "identity" (or "*") is given a higher q-value. Names are
// compared in any letter case; a member with a malformed q-value counts as
// not there.
bool accepts_gzip(const char *accept_encoding);

// True when an If-None-Match value is "*" or lists `etag` (quotes
// included), compared the weak way: a "W/" in front of a listed tag is
// ignored. A malformed list matches nothing from the fault on.
bool if_none_match_matches(const char *if_none_match, const char *etag);
