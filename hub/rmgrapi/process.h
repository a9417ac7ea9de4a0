// The processing routines: one per work type, run by a dispatch thread once
// the item's response is set up. Each checks what the library can check
// itself, answers what needs no method, builds the argument array the
// method expects and calls the method of the target object with no library
// lock held; the method owns the response from then on.
#ifndef PV_RMGRAPI_PROCESS_H
#define PV_RMGRAPI_PROCESS_H

#include "work.h"

// The routine of a work type (null for 3 and 4, which the reader handles,
// and for 0).
using rmi_proc_routine_t = void (*)(rmi_work_item_t *w);
rmi_proc_routine_t rmi_proc_routine(uint32_t work_type);

void rmi_proc_rccp_connection_changed(rmi_work_item_t *w);
void rmi_proc_message_received(rmi_work_item_t *w);
void rmi_proc_send_message_error(rmi_work_item_t *w);
void rmi_proc_validate_rsrc_hndls(rmi_work_item_t *w);
void rmi_proc_bind_rccp(rmi_work_item_t *w);
void rmi_proc_unbind_rccp(rmi_work_item_t *w);
void rmi_proc_bind_rcp(rmi_work_item_t *w);
void rmi_proc_unbind_rcp(rmi_work_item_t *w);
void rmi_proc_enable_per_attr_notification(rmi_work_item_t *w);
void rmi_proc_disable_per_attr_notification(rmi_work_item_t *w);
void rmi_proc_start_monitor_attrs(rmi_work_item_t *w);
void rmi_proc_stop_monitor_attrs(rmi_work_item_t *w);
void rmi_proc_start_monitor_match_set(rmi_work_item_t *w);
void rmi_proc_stop_monitor_match_set(rmi_work_item_t *w);

#endif
