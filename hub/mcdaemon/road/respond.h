// The managers' answers: each response packet is tied to its ctb, command
// and target and checked (a protocol error otherwise), turned into the
// client's response, and its final answer booked (hub_process_response,
// by the response table of the command codes); the answers to the
// daemon's own binds, unbinds, monitoring, notification and match-set
// commands. It calls completion, the fetch's answers, local processing
// (the commands that waited for a bind) and the instances; nothing in the
// road calls it: the manager link does, through its response hook.
//
// Internal to road/: the other rooms include road/road.h.
#ifndef HUBD_ROAD_RESPOND_H
#define HUBD_ROAD_RESPOND_H

#include "road/common.h"

#endif
