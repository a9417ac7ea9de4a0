/* The resource manager interface library: the one header a resource
 * manager includes.
 *
 * A manager starts the library once with rm_init, naming itself as in the
 * class definition database and giving its token and method table; the
 * library token it gets back is the manager control point, which every
 * later call names. Functions return 0 or an error id and leave the detail
 * in the calling thread's error record (catalog "pv_rm.cat", set 1):
 * common errors 0x10000 + n are message n + 1 (2610-(800 + n)), library
 * errors 0x1000000 + n are message 21 + n (2610-(899 + n)). */
#ifndef PV_RM_H
#define PV_RM_H

#include <pv/rm_methods.h>
#include <pv/rm_responses.h>
#include <pv/rm_types.h>

PV_EXTERN_C_BEGIN

#define RM_COMMON_ERROR(n) (0x10000 + (n))
#define RM_LIB_ERROR(n) (0x1000000 + (n))

#define RM_EALREADY_INIT 0x1000001
#define RM_ENOT_INIT 0x1000002
#define RM_EAUTHORITY 0x1000003
#define RM_ELOCKED 0x1000004
#define RM_EQUIESCED 0x1000005
#define RM_ENOT_QUIESCED 0x1000006
#define RM_EINTERNAL 0x1000007
#define RM_ECDB_VERSION 0x1000008
#define RM_ENAME_TOO_LONG 0x1000009
#define RM_ECDB_LOAD 0x100000A
#define RM_EINVALID_PARAM 0x100000B
#define RM_EINVALID_TOKEN 0x100000C
#define RM_ERM_NAME 0x100000D
#define RM_EINVALID_RSP 0x100000E
#define RM_ESYSCALL 0x1000012
#define RM_ENOT_REQUESTED 0x1000013
#define RM_ETOO_MUCH_DATA 0x1000014
#define RM_ENO_DATA 0x1000015
#define RM_EWRONG_RSP 0x1000016
#define RM_EHANDLE_MISMATCH 0x1000017
#define RM_EUNPAIRED_METHODS 0x100001A
#define RM_EBAD_POINTER 0x100001B
#define RM_EBAD_SUBTYPE 0x100001C
#define RM_EBAD_LOCALE 0x100001E

/* Starts the library: loads this manager's part of "/var/pv/<id>/cfg/mc.cdb",
 * builds its control points and takes "/var/pv/<id>/lck/mc/RM<name>". The
 * low 16 bits of version select the class-manager map entries. */
PV_EXPORT pv_int32_t rm_init(const char *name, pv_uint32_t version, rm_object_handle_t token,
                             const rm_RMCP_methods *methods, rm_lib_token_t *result);
/* Starts the end of the library; the token is not examined. */
PV_EXPORT pv_int32_t rm_quiesce(rm_lib_token_t token);
/* Ends the library after rm_quiesce has completed: frees what it holds and
 * returns it to the uninitialised state. 0x1000002 before rm_init, 0x1000006
 * while it is active or still quiescing. The token is not examined. */
PV_EXPORT pv_int32_t rm_term(rm_lib_token_t token);
/* The record of a common error; any other id gives that of 0x100000B. */
PV_EXPORT const rm_common_error *rm_get_common_error(pv_int32_t error_id);

/* Copies of the library's default method tables: the default answers, the
 * library's services, and 0 in every flags word. A null table is 0x100000B.
 * The object type is not looked at. */
PV_EXPORT pv_int32_t rm_get_default_RMCP_methods(rm_RMCP_methods *methods);
PV_EXPORT pv_int32_t rm_get_default_RCCP_methods(rm_object_type type, rm_RCCP_methods *methods);
PV_EXPORT pv_int32_t rm_get_default_RCP_methods(rm_object_type type, rm_RCP_methods *methods);

PV_EXTERN_C_END

#endif
