// Every time limit of the server in one place: how long kelp waits for MPD
// and for each program it starts. The README lists the same numbers; the
// tests check the README's numbers, not these names.
#pragma once

// --- MPD -----------------------------------------------------------------
// Opening a connection: the TCP connect and MPD's greeting, in all.
#define MPD_CONNECT_TIMEOUT_MS 3000
// libmpdclient's limit for each read of a later answer.
#define MPD_READ_TIMEOUT_MS 10000
// The whole of one request, however its answer trickles in: a peer that
// drips, floods or stalls is cut off at this point (its socket is shut
// down from the loop) and the link connects again. MPD's idle wait does
// not count; reading the idle answer once it has begun does.
#define MPD_REQUEST_DEADLINE_MS 5000
// The picture workers' own MPD connections: the connect and each read.
#define PICTURE_MPD_TIMEOUT_MS 5000

// --- Programs --------------------------------------------------------------
// A hook has to return quickly; the dashboard script measures the machine
// before it writes its files; lines under systemd-run return as soon as
// their transient unit has started; "sync" writes back what a plug-in left
// in the page cache; a plug-in may install or fetch something.
#define EVENT_HOOK_LIMIT_MS 3000
#define HOOK_ENDPOINT_LIMIT_MS 3000
#define DASHBOARD_LIMIT_MS 10000
#define SYSTEMD_RUN_LIMIT_MS 10000
#define SYNC_LIMIT_MS 30000
#define PLUGIN_RUN_LIMIT_MS 60000

// --- Stopping ----------------------------------------------------------------
// After SIGTERM or SIGINT: the pages get their close frames and the running
// programs SIGTERM; the process exits within this, whatever is still open.
#define SHUTDOWN_LIMIT_MS 800
