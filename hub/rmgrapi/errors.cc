/*
 * Turns an error id into a message number and default text, then delivers it in the way the
 * caller's context asks. Reports pass through rmi_set_error_condition, which first translates a
 * foreign status, may replace the id with the internal error, and then switches on the mode. The
 * common error table and the prepared group error are built separately by
 * rmi_init_common_error_table, which rm_get_common_error triggers through rmi_run_once before it
 * reads the table.
 */
#include "errors.h"

#include <pv/pv_rm_msgtbl.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "api.h"
#include "trace.h"

rmi_async_error_sink_t rmi_async_error_sink = nullptr;
cu_error_t *rmi_ECMDGRP = nullptr;

namespace {

constexpr int kTableSize = 64;
// Slots 0 to 62 answer ids 0x10000 to 0x1003E; the last slot is the answer for any id outside that
// range.
rm_common_error common_errors[kTableSize];

// Records the error of a report in the trace when the Errors category is on.
void trace_error(cu_error_t *error, const char *file, int line) {
    if (rmi_trace_level(RMI_TR_ERRORS) == 0) return;
    // With a null error the trace call gets the address of a null pointer and may fill it in; only
    // such a reference is released here. A package passed in stays with the caller.
    cu_error_t *e = error;
    (void)tr_record_error_1(RMI_TRACE_COMPONENT, RMI_TR_ERROR_RECORD, RMI_SOURCE_VERSION, line,
                            file, &e);
    if (!error && e) cu_rel_error_1(e);
}

}  // namespace

int rmi_msg_num(int id) {
    // For example, 0x10013 gives 20 and 0x1000007 gives 28.
    if (id >= 0x10000 && id <= 0x10014) return id - 0x10000 + 1;
    if (id == 0x10015) return 7;
    if (id >= 0x1000001 && id <= 0x100001E) return id - 0x1000000 + 21;
    return 0;
}

const char *rmi_default_text(int num) {
    // Number 0, which rmi_msg_num gives for an unknown id, also takes the fallback text.
    if (num >= 1 && num < cu_mesgtbl_pv_rm_set_count) return cu_mesgtbl_pv_rm_set[num];
    return cu_badid_pv_rm_set;
}

void rmi_get_api_error_info(int translation, int *id, int *num) {
    if (translation == RMI_XLATE_POOL) {
        *id = *id == 0 ? 0 : *id == 1 ? RM_COMMON_ERROR(1) : RM_EINTERNAL;
    } else if (translation == RMI_XLATE_PMSG) {
        switch (*id) {
            case 0:
                break;
            case 1:
                *id = RM_COMMON_ERROR(0x14);
                break;
            case 2:
                *id = RM_EBAD_POINTER;
                break;
            case 4:
                *id = RM_EBAD_SUBTYPE;
                break;
            case 6:
                *id = RM_COMMON_ERROR(1);
                break;
            case 10:
                *id = RM_EBAD_LOCALE;
                break;
            default:
                *id = RM_EINTERNAL;
                break;
        }
    } else {
        // Without a translation the caller's id and message number both stand.
        return;
    }
    *num = rmi_msg_num(*id);
}

int rmi_set_error_condition(int translation, rmi_error_ctx_t *ctx, int flags, const char *file,
                            const char *version, int line, const char *ffdc_id, int id, int num,
                            ...) {
    if (!ctx) return id;
    rmi_get_api_error_info(translation, &id, &num);
    // An argument error that no interface function let in is the library's own.
    if ((flags & RMI_ERR_ARGUMENT) && !ctx->caller && id != 0 && id != RM_EINTERNAL)
        id = RM_EINTERNAL;
    // The number passed in may belong to the id that was just replaced: an argument error
    // 0x100000B arrives with 32 and must leave with 28, or the text would not match the id.
    if (id == RM_EINTERNAL) num = rmi_msg_num(RM_EINTERNAL);
    const char *text = rmi_default_text(num);
    bool failed = false;
    va_list ap;
    // The list is read at most once per call. Internal errors ignore it and use line, file and
    // version as their message arguments instead.
    va_start(ap, num);
    switch (ctx->mode & ~uint32_t{RMI_REPORT_IGNORED_BIT}) {
        case RMI_REPORT_NONE:
            break;
        case RMI_REPORT_THREAD: {
            int r;
            if (id == 0)
                r = cu_set_no_error_1();
            else if (id == RM_EINTERNAL)
                r = cu_set_error_1(id, ffdc_id, RMI_CATALOG, RMI_MSG_SET, num, text, line, file,
                                   version);
            else
                r = cu_vset_error_1(id, ffdc_id, RMI_CATALOG, RMI_MSG_SET, num, text, ap);
            // A result other than the id means the error was not recorded; the return at the end
            // then turns it into the internal error.
            failed = r != id;
            if (id != 0) trace_error(nullptr, file, line);
            break;
        }
        case RMI_REPORT_PACKAGE:
        case RMI_REPORT_ASYNC: {
            cu_error_t *pkg = nullptr;
            // A memory error is not packaged: packaging needs memory.
            if (id != 0 && id != RM_COMMON_ERROR(1)) {
                int r = id == RM_EINTERNAL
                            ? cu_pkg_error_1(&pkg, id, ffdc_id, RMI_CATALOG, RMI_MSG_SET, num, text,
                                             line, file, version)
                            : cu_vpkg_error_1(&pkg, id, ffdc_id, RMI_CATALOG, RMI_MSG_SET, num,
                                              text, ap);
                if (r != id || !pkg) {
                    failed = true;
                    if (pkg) cu_rel_error_1(pkg);
                    pkg = nullptr;
                }
            }
            if ((ctx->mode & ~uint32_t{RMI_REPORT_IGNORED_BIT}) == RMI_REPORT_PACKAGE) {
                // The context owns one package, so the previous one is released before it is
                // replaced. Success and memory errors store null here.
                if (ctx->error) cu_rel_error_1(ctx->error);
                ctx->error = pkg;
                break;
            }
            if (id == 0) break;
            if (pkg) trace_error(pkg, file, line);
            rm_async_error_level level =
                (flags & RMI_ERR_WARNING) ? RM_ASYNC_ERROR_WARNING : RM_ASYNC_ERROR_SEVERE;
            if (rmi_async_error_sink) {
                // The sink now owns pkg, which is null for a memory error or after packaging
                // failed.
                if (rmi_async_error_sink(level, id, pkg) != 0) failed = true;
            } else {
                (void)tr_record_id_1(RMI_TRACE_COMPONENT, RMI_TR_ASYNC_DROPPED);
                if (pkg) cu_rel_error_1(pkg);
            }
            break;
        }
        default:
            (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_BAD_MODE, 1, &ctx->mode,
                                   sizeof ctx->mode);
            break;
    }
    va_end(ap);
    // Success and the memory error keep their ids even when reporting failed.
    if (failed && id != 0 && id != RM_COMMON_ERROR(1)) return RM_EINTERNAL;
    return id;
}

int rmi_syscall_error(rmi_error_ctx_t *ctx, const char *call, int err, const char *file, int line) {
    char buf[128];
    // The returned text may lie in buf or elsewhere, so the pointer is used, not buf.
    const char *text = strerror_r(err, buf, sizeof buf);
    return rmi_set_error_condition(RMI_XLATE_NONE, ctx, 0, file, RMI_SOURCE_VERSION, line, nullptr,
                                   RM_ESYSCALL, rmi_msg_num(RM_ESYSCALL), call, err, text);
}

void rmi_init_common_error_table() {
    for (int k = 0; k < kTableSize; ++k) {
        // Slots 0 to 21 hold their own id; slots 22 to 63 all hold 0x100000B with message 32.
        int id = k <= 0x15 ? RM_COMMON_ERROR(k) : RM_EINVALID_PARAM;
        int num = rmi_msg_num(id);
        common_errors[k] = {id, RMI_CATALOG, RMI_MSG_SET, num, rmi_default_text(num)};
    }
    int id = RM_COMMON_ERROR(0x13), num = rmi_msg_num(id);
    // A repeated run keeps the package already built.
    if (!rmi_ECMDGRP)
        (void)cu_pkg_error_1(&rmi_ECMDGRP, id, nullptr, RMI_CATALOG, RMI_MSG_SET, num,
                             rmi_default_text(num));
}

const rm_common_error *rm_get_common_error(pv_int32_t id) {
    rmi_run_once();
    // The range is checked before masking, since 0x1000001 would otherwise land on slot 1. The
    // result points into the static table, so callers must not free it.
    if (id >= 0x10000 && id <= 0x1003E) return &common_errors[id & 0xFFFF];
    return &common_errors[kTableSize - 1];
}
