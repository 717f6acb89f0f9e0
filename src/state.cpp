// The process-wide state record, zero-filled at start; main sets the MPD
// address defaults.
#include "state.h"

struct t_mpd mpd;
