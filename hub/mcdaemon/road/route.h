// Routing: each ctb on the routing queue goes by its management type to
// local processing, to the peers' step, or is answered here when nothing
// can carry it; and the route filter (road_accepts) of command
// validation. It is the road's top stage: it calls local processing,
// completion, the fetch's answers and the definition queries (route_qdef),
// and nothing in the road calls it; the loop does, through its route hook.
//
// Internal to road/: the other rooms include road/road.h.
#ifndef HUBD_ROAD_ROUTE_H
#define HUBD_ROAD_ROUTE_H

#include "road/common.h"

#endif
