// The services pvcasd registers.
#include "daemon.h"
#include "hba.h"
#include "pvcasd_unit.h"

namespace {

cas_handler hbas_handlers[] = {
    {CAS_REQ_ACQC, hba_acquire_creds},
    {CAS_REQ_AUTH, hba_authenticate},
    {CAS_REQ_ACQA, hba_acquire_authenticate},
};

}  // namespace

const cas_service cas__hbas_service = {CAS_SVC_HBAS, 0, 3, hbas_handlers};
