// The handlers of the player, queue and library commands. Each takes the
// arguments its row's form reads and returns the length of the reply built
// in mpd.out_buf, 0 for none.
#pragma once

#include "command_args.h"

command_handler cmd_get_queue;
command_handler cmd_get_browse; // runs also unfit: the browse hook
command_handler cmd_add_track;
command_handler cmd_add_play_track;
command_handler cmd_add_playlist;
command_handler cmd_play_track; // runs also unfit: the isolate hook
command_handler cmd_save_queue;
command_handler cmd_rm_track;
command_handler cmd_rm_range;
command_handler cmd_rm_all;
command_handler cmd_move_track;
command_handler cmd_search2;
command_handler cmd_search;
command_handler cmd_set_volume;
command_handler cmd_set_pause;
command_handler cmd_set_play;
command_handler cmd_set_stop;
command_handler cmd_set_seek;
command_handler cmd_set_next;
command_handler cmd_set_prev;
command_handler cmd_update_db;
command_handler cmd_get_outputs;
command_handler cmd_toggle_output;
command_handler cmd_toggle_random;
command_handler cmd_toggle_consume;
command_handler cmd_toggle_single;
command_handler cmd_toggle_crossfade;
command_handler cmd_toggle_repeat;
