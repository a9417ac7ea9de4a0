// The daemon's own commands: internal ctbs of one manager command
// (cmdu_make_common_cmd) and the multi-commands of kind 5 with their
// packets (cmdu_make_common_mcmd, cmdu_add_mcmd, mcmd_packet). They sit
// below the drafts (drafts.cc), which make their ctbs here once one frees,
// and call no other stage of the road. The next stages call them through
// road/road.h.
//
// Internal to road/: the other rooms include road/road.h.
#ifndef HUBD_ROAD_OWN_H
#define HUBD_ROAD_OWN_H

#include "road/common.h"

#endif
