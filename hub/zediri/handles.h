// The two process-wide handle tables: sessions and command groups. A handle
// is (index << 8) | counter, the counter being the table's after adding one;
// MC_NO_HANDLE (index 0xFFFFFF) is never given out. Lookups return the block
// locked; the table's mutex comes before the block's. A block gets its handle
// before any lookup can reach it, so creating the handle takes the table's
// mutex without the block's (holding it would invert the order for no gain).
#ifndef PV_MC_HANDLES_H
#define PV_MC_HANDLES_H

#include "objects.h"

#define IMC_HNDL_NDX_MAX 0xFFFFFEu

int imc_init_sess_hndl_heap();
int imc_create_sess_hndl(mc_sess_hndl_t *handle, imc_session *session);
// The table's entry alone: the caller then sets ses_hndl and counts the
// entry's reference in ses_refcnt under the session mutex, which it must not
// hold here (the table's mutex comes first).
int imc_reserve_sess_hndl(mc_sess_hndl_t *handle, imc_session *session);
int imc_access_or_disable_sess_hndl(mc_sess_hndl_t handle, imc_session **session, bool disable);
int imc_access_sess_by_hndl(mc_sess_hndl_t handle, imc_session **session);
int imc_disable_sess_hndl(mc_sess_hndl_t handle, imc_session **session);
void imc_destroy_sess_hndl(mc_sess_hndl_t handle);
int imc_first_or_next_sess_hndl(mc_sess_hndl_t *handle, bool first);
int imc_first_sess_hndl(mc_sess_hndl_t *handle);
int imc_next_sess_hndl(mc_sess_hndl_t *handle);

int imc_init_cmdgrp_hndl_heap();
int imc_create_cmdgrp_hndl(mc_cmdgrp_hndl_t *handle, imc_cmdgrp *group);
int imc_access_or_destroy_cmdgrp_hndl(mc_cmdgrp_hndl_t handle, imc_cmdgrp **group, bool destroy);
int imc_access_cmdgrp_by_hndl(mc_cmdgrp_hndl_t handle, imc_cmdgrp **group);
int imc_destroy_cmdgrp_hndl(mc_cmdgrp_hndl_t handle, imc_cmdgrp **group);

#endif
