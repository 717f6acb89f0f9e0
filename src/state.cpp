#include "state.h"

// Zero-filled at start; main sets the MPD address defaults.
struct t_mpd mpd;
