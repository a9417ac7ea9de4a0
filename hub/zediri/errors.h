// Error numbers of the library and the operations that set, package and
// store its error records (catalog "pv_mc.cat", set 1, message = number).
#ifndef PV_MC_ERRORS_H
#define PV_MC_ERRORS_H

#include <pv/cu.h>

enum imc_errnum {
    IMC_E_INTERNAL = 1,        // 2610-601, with the reporting place
    IMC_E_NO_SESSION = 2,      // 2610-602
    IMC_E_INTERRUPTED = 3,     // 2610-603
    IMC_E_ENDED = 4,           // 2610-604
    IMC_E_BAD_SESS_HNDL = 5,   // 2610-605
    IMC_E_NO_DESCRIPTOR = 6,   // 2610-606
    IMC_E_NOT_DESCRIPTOR = 7,  // 2610-607, with the descriptor
    IMC_E_BAD_CMDGRP_HNDL = 8,
    IMC_E_EMPTY_CMDGRP = 9,
    IMC_E_SENT_ENDED = 10,        // 2610-610
    IMC_E_SENT_INTERRUPTED = 11,  // 2610-611
    IMC_E_BAD_RSP_PTR = 12,       // 2610-612
    IMC_E_MAX_CMDGRPS = 13,
    IMC_E_MAX_CMDS = 14,
    IMC_E_BAD_REG_ID = 15,  // 2610-615
    IMC_E_BAD_OPTION = 16,
    IMC_E_DESCRIPTOR_TAKEN = 17,  // 2610-617
    IMC_E_NOMEM = 18,             // 2610-618
    IMC_E_NORESOURCE = 19,        // 2610-619
    IMC_E_BAD_CALLBACK = 20,
    IMC_E_BAD_RSP_PTR_ARG = 21,
    IMC_E_BAD_COUNT_PTR = 22,
    IMC_E_BAD_HNDL_COUNT = 23,  // 2610-623
    IMC_E_TOO_LARGE = 24,       // 2610-624
    IMC_E_NOMEM_UNUSABLE = 25,  // 2610-625
    IMC_E_ORDERED_NO_TARGET = 26,
    IMC_E_ORDERED_OTHER_TARGET = 27,
    IMC_E_BAD_DTYPE = 28,
    IMC_E_BAD_POINTER = 29,
    IMC_E_BAD_SBS = 30,
    IMC_E_BAD_SD_SUBTYPE = 31,
    IMC_E_BAD_CONTACT_TYPE = 32,
    IMC_E_UNSUPPORTED = 33,  // 2610-633, with the routine's name
    IMC_E_DEADLOCK = 34,
    IMC_E_BAD_CONTACT_NAME = 35,
    IMC_E_BAD_STRING = 36,
    IMC_E_SEC_ROUTINE = 37,
    IMC_E_SEC_DAEMON = 38,
    IMC_E_NOT_AUTHENTICATED = 39,
    IMC_E_NOT_AUTHORIZED = 40,
    IMC_E_SERVER_NOT_AUTHENTICATED = 41,
    IMC_E_MAX = 41
};

// Where an error was found: the source unit, its revision and the line. They
// are also the three arguments of 2610-601.
struct imc_place {
    const char *unit;
    const char *revision;
    int line;
};
#define IMC_REVISION "1.1"
#define IMC_HERE (imc_place{IMC_UNIT, IMC_REVISION, __LINE__})

struct imc_session;
struct imc_cmdgrp;

// The message's arguments follow errnum; 2610-601 takes the place instead.
int imc_set_error(imc_place place, int errnum, ...);
int imc_pset_error(imc_place place, cu_error_t *error);
int imc_pkg_error(cu_error_t **slot, imc_place place, int errnum, ...);
int imc_pkg_or_set_error(cu_error_t **slot, imc_place place, int errnum, ...);
int imc_set_no_error(imc_place place);
// The session's stored error is replaced (session mutex held).
int imc_sess_set_error(imc_session *session, imc_place place, int errnum, ...);
int imc_sess_pset_error(imc_session *session, imc_place place, cu_error_t *error);
void imc_sess_dup_error(imc_session *session, imc_cmdgrp *group);

#endif
