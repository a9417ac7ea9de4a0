// The services pvcasd registers.
#include "cas_int.h"
#include "daemon.h"
#include "pvcasd_unit.h"

namespace {

// The host-based authentication requests are not served by this daemon
// yet: each gets a reply record that refuses it with 23 and 2651-021.
int unserved(cas_queue_element *, sec_buffer_desc *, sec_buffer_desc *reply) {
    hba_reply_t r{};
    r.rep_magic = HBA_REP_MAGIC;
    r.rep_version = HBA_RECORD_VERSION;
    r.rep_rcode = CAS_E_INTERNAL;
    cas__set_error(CAS_E_INTERNAL, CAS_M_2651_021);
    cu_get_error_1(&r.rep_error);
    int rc = hba_marshal_reply(&r, reply);
    hba_release_reply(&r);
    return rc ? rc : CAS_E_INTERNAL;
}

cas_handler hbas_handlers[] = {
    {CAS_REQ_ACQC, unserved},
    {CAS_REQ_AUTH, unserved},
    {CAS_REQ_ACQA, unserved},
};

}  // namespace

const cas_service cas__hbas_service = {CAS_SVC_HBAS, 0, 3, hbas_handlers};
