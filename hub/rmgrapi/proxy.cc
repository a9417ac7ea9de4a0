// The proxy work that undoes what an ended session of hubd left with the
// manager, one kind of request per shutdown phase.
#include "scheduler.h"

const rmi_proxy_routine_t rmi_sess_shutdown_routines[9] = {};
