// The steps of rm/ in start-up, the loop and the controller requests.
#include "rm/rm.h"
#include "start/start.h"

void hubd_rm_install() {
    start_hooks.make_rm_server = hub_make_Unix_server;
    start_hooks.reclaim_shm_segs = shm_reclaim_shm_segs;
    start_hooks.check_locks = hub_check_locks;
    start_hooks.check_shm_segs = shm_chk_shm_segs;
    start_hooks.rm_shm_id = rm_shm_id;
    ctrl_loop_hooks.bury_children = hub_bury_them;
    ctrl_loop_hooks.send_command = rm_send_queued;
}
