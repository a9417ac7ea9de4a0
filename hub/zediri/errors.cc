/*
 * Turns an error number and its message arguments into a cu error record, which becomes the
 * thread's error, fills a caller's slot or is stored in a session. The functions that take a
 * number share build, which chooses the text and the arguments; the two pset functions take a
 * finished record instead. Those given a number also return it, so a caller can report and return
 * in one statement.
 */
#include "errors.h"

#include <pv/pv_mc_msgtbl.h>

#include <cstdarg>
#include <cstring>

#include "objects.h"
#include "trace.h"

namespace {

const char catalog[] = "pv_mc.cat";

void trace_error(pv_uint32_t id, const imc_place &place) {
    if (!imc_tr_any(IMC_TR_ERRORS)) return;
    tr_record_data_1(IMC_TRACE_COMPONENT, id, 3, place.unit, (int)strlen(place.unit) + 1,
                     place.revision, (int)strlen(place.revision) + 1, &place.line,
                     (int)sizeof(place.line));
}

const char *default_text(int errnum) {
    // The number indexes the message table, so it is kept within 1 to 41; 0 or 42 gives the text
    // of 1.
    if (errnum < 1 || errnum > IMC_E_MAX) errnum = IMC_E_INTERNAL;
    return cu_mesgtbl_pv_mc_set[errnum];
}

// Builds a record into *slot, or the thread's error when slot is null.
int build(cu_error_t **slot, const imc_place &place, int errnum, va_list args) {
    // Clamped before the test below, so an out-of-range number also takes the place as its
    // arguments and args stays unread.
    if (errnum < 1 || errnum > IMC_E_MAX) errnum = IMC_E_INTERNAL;
    const char *text = default_text(errnum);
    if (errnum == IMC_E_INTERNAL) {
        if (slot)
            return cu_pkg_error_1(slot, errnum, nullptr, catalog, 1, errnum, text, place.unit,
                                  place.revision, place.line);
        return cu_set_error_1(errnum, nullptr, catalog, 1, errnum, text, place.unit, place.revision,
                              place.line);
    }
    if (slot) return cu_vpkg_error_1(slot, errnum, nullptr, catalog, 1, errnum, text, args);
    return cu_vset_error_1(errnum, nullptr, catalog, 1, errnum, text, args);
}

}  // namespace

int imc_set_error(imc_place place, int errnum, ...) {
    trace_error(2, place);
    va_list args;
    va_start(args, errnum);
    build(nullptr, place, errnum, args);
    va_end(args);
    // Repeats the clamp in build, so the result matches the record: 99 comes back as 1.
    return errnum < 1 || errnum > IMC_E_MAX ? IMC_E_INTERNAL : errnum;
}

int imc_pset_error(imc_place place, cu_error_t *error) {
    trace_error(2, place);
    return cu_pset_error_1(error);
}

int imc_pkg_error(cu_error_t **slot, imc_place place, int errnum, ...) {
    trace_error(3, place);
    va_list args;
    va_start(args, errnum);
    build(slot, place, errnum, args);
    va_end(args);
    return errnum < 1 || errnum > IMC_E_MAX ? IMC_E_INTERNAL : errnum;
}

int imc_pkg_or_set_error(cu_error_t **slot, imc_place place, int errnum, ...) {
    // The trace id follows the destination: 3 for a slot, 2 for the thread's error.
    trace_error(slot ? 3 : 2, place);
    va_list args;
    va_start(args, errnum);
    build(slot, place, errnum, args);
    va_end(args);
    return errnum < 1 || errnum > IMC_E_MAX ? IMC_E_INTERNAL : errnum;
}

int imc_set_no_error(imc_place place) {
    if (imc_tr_any(IMC_TR_INFO))
        tr_record_data_1(IMC_TRACE_COMPONENT, 4, 3, place.unit, (int)strlen(place.unit) + 1,
                         place.revision, (int)strlen(place.revision) + 1, &place.line,
                         (int)sizeof(place.line));
    return cu_set_no_error_1();
}

static void trace_sess_error(imc_session *session, cu_error_t *error) {
    if (!imc_tr_any(IMC_TR_ERRORS)) return;
    tr_record_data_1(IMC_TRACE_COMPONENT, 0, 1, &session->ses_hndl, (int)sizeof(session->ses_hndl));
    if (error) tr_record_data_1(IMC_TRACE_COMPONENT, 1, 1, error, (int)sizeof(*error));
}

int imc_sess_set_error(imc_session *session, imc_place place, int errnum, ...) {
    if (session->ses_error) cu_rel_error_1(session->ses_error);
    // Cleared so that the released record can't be reached through the session if build stores
    // nothing.
    session->ses_error = nullptr;
    va_list args;
    va_start(args, errnum);
    build(&session->ses_error, place, errnum, args);
    va_end(args);
    trace_sess_error(session, session->ses_error);
    return errnum < 1 || errnum > IMC_E_MAX ? IMC_E_INTERNAL : errnum;
}

// The session takes over error and releases it at the next replacement; null just clears the
// stored one and returns 0.
int imc_sess_pset_error(imc_session *session, imc_place, cu_error_t *error) {
    if (session->ses_error) cu_rel_error_1(session->ses_error);
    session->ses_error = error;
    trace_sess_error(session, error);
    return error ? error->cu_error_id : 0;
}

void imc_sess_dup_error(imc_session *session, imc_cmdgrp *group) {
    if (group->cgp_ses_error) cu_rel_error_1(group->cgp_ses_error);
    group->cgp_ses_error = nullptr;
    // Duplicated so that session and group each release their own record; with no session error
    // the group's stays null.
    if (session->ses_error) cu_dup_error_1(session->ses_error, &group->cgp_ses_error);
}
