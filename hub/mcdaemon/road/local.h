// Local processing: what routing hands to this node goes to its step (the
// events room's, a definition query, a validation, a dynamic query, a
// handle fetch) or to the class's manager, through the binds of the class
// (RCCP) and of its resources (RCP) and their pending queues, then to
// completion. It calls completion, the own commands and their class
// commands, and the definition and dynamic queries (qdef.cc, query.cc);
// routing, the managers' answers and a manager's disconnect call it.
//
// Internal to road/: the other rooms include road/road.h.
#ifndef HUBD_ROAD_LOCAL_H
#define HUBD_ROAD_LOCAL_H

#include "road/common.h"

namespace road_detail {

// The events room's local step (road_set_event_step); routing carries
// registrations only once it is there.
extern void (*event_step)(gq_elem *e);

}  // namespace road_detail

#endif
