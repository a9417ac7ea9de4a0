// mc_enumerate: the four calling forms of enumerating resources, and the
// family routines that build its command and its response records.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cmdgrp.h"
#include "errors.h"
#include "families.h"
#include "trace.h"

// Builds the enumerate command from a class name and a selection string, and turns the raw
// responses into an array of records or one record for a callback. The four entry points differ
// only in the handle they take and in the response descriptor, and all go through frame, which
// fetches the converter, builds the command and runs it or adds it to a group. The descriptor
// carries rsp_ptr or rsp_cb, which later call bld_clnt_rsp on the received block. Records point
// into the raw responses, so records and responses are released together.
#define IMC_UNIT "mc_enumerate"

namespace {

constexpr uint32_t kFixed = 40;      // command: prefix, two offsets
constexpr uint32_t kRspFixed = 84;   // response: prefix, key, class offset, count
constexpr uint32_t kKeyOffset = 56;  // the resource handle that serialises callbacks
// The four forms trace with the ids 109, 113, 117 and 121, each used for both entry and exit.
constexpr uint32_t kTraceBase = 109;

struct enum_cmd {
    hubcp_cmd_hdr_t hdr;
    uint32_t class_offset;
    uint32_t selection_offset;
};
// create_pcmd places the strings directly behind this struct, so any padding or new field would
// shift them against the protocol's layout.
static_assert(sizeof(enum_cmd) == kFixed, "enumerate command fixed part is 40 bytes");

// Adds in 64 bits and reports whether the sum still fits the 32-bit length field. After false the
// size is already too large and the caller has to stop.
bool add_size(uint64_t *size, uint64_t n) {
    *size += n;
    return *size <= 0xFFFFFFFFull;
}

// Sizes the buffer by estimate, converts the strings into it and trims the rest. The first try
// uses the converter's nominal growth factor, and if the strings do not fit, a second and last try
// uses the maximum. Without a converter both factors are 1. A null string adds nothing to the
// size. On success the caller gets the allocated command; on failure the output is not touched.
int create_pcmd(cu_iconv_t *cd, const pv_char_t *class_name, const pv_char_t *selection,
                hubcp_cmd_hdr_t **out) {
    uint16_t mult = cd ? cd->cui_nominal_multiplier : 1;
    uint16_t max = cd ? cd->cui_maximum_multiplier : 1;
    for (;;) {
        uint64_t size = kFixed;
        for (const pv_char_t *s : {class_name, selection})
            if (s && !add_size(&size, (uint64_t)mult * strlen(s) + 1))
                return imc_set_error(IMC_HERE, IMC_E_TOO_LARGE);
        // Commands are whole multiples of 8 bytes. A three-letter class without selection at
        // factor 1 needs 40 + 3 + 1 = 44 and gets 48.
        uint64_t padded = (size + 7u) & ~7ull;
        // Tested again because rounding can pass the limit by itself: a size of 0xFFFFFFFF becomes
        // 0x100000000.
        if (padded > 0xFFFFFFFFull) return imc_set_error(IMC_HERE, IMC_E_TOO_LARGE);
        // Zeroed memory keeps the unused tail and the padding from carrying stray heap contents to
        // the daemon.
        auto *c = static_cast<enum_cmd *>(calloc(1, padded));
        if (!c) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
        c->hdr.hubcp_cmd_length = (uint32_t)padded;
        c->hdr.hubcp_cmd_word = HUBCP_CMD_ENUMERATE_RESOURCES;
        c->hdr.hubcp_cmd_id = HUBCP_NO_ID;
        c->hdr.hubcp_reg_id = HUBCP_NO_ID;
        c->hdr.hubcp_data_offset = HUBCP_NO_OFFSET;
        pv_char_t *next = reinterpret_cast<pv_char_t *>(c + 1);
        // next starts behind the fixed part and is moved on by each call, so the selection comes
        // first in the buffer and the class name follows it. Each call also stores the offset of
        // its string in the fixed part.
        int rc = imc_bld_proto_cmd_string(cd, selection, &c->hdr, &next, &c->selection_offset);
        if (rc == 0)
            rc = imc_bld_proto_cmd_string(cd, class_name, &c->hdr, &next, &c->class_offset);
        // Here this code means that the converted string did not fit. Once the maximum factor has
        // been tried, more room cannot help, so it becomes an internal error instead of another
        // round.
        if (rc == IMC_E_NOMEM) {
            free(c);
            if (mult >= max) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
            mult = max;
            continue;
        }
        if (rc != 0) {
            free(c);
            return rc;
        }
        uint64_t used = (uint64_t)(next - reinterpret_cast<pv_char_t *>(c));
        uint32_t fit = (uint32_t)((used + 7u) & ~7ull);
        // padded is itself a multiple of 8, so this is true only if more bytes were used than
        // allocated.
        if (fit > padded) {
            free(c);
            return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
        }
        // The estimate is often too generous: with 56 bytes allocated and 45 used, the command
        // shrinks to 48. The length field must follow the new size.
        if (fit < padded) {
            auto *smaller = static_cast<enum_cmd *>(realloc(c, fit));
            if (!smaller) {
                free(c);
                return imc_set_error(IMC_HERE, IMC_E_NOMEM);
            }
            // realloc may have moved the block, so next points into the old one and must not be
            // used from here on.
            c = smaller;
            c->hdr.hubcp_cmd_length = fit;
        }
        if (imc_tr_any(IMC_TR_APITOPROTO))
            tr_record_data_1(IMC_TRACE_COMPONENT, 684, 1, &c, (int)sizeof c);
        *out = &c->hdr;
        return 0;
    }
}

// Must hold before the fields at 76 and 80 or the handle array are used: the fixed part is
// complete and all counted handles lie inside the response. A count of 3 needs 84 + 60 = 144
// bytes.
bool rsp_ok(const hubcp_rsp_hdr_t *r) {
    if (!r || r->hubcp_rsp_length < kRspFixed) return false;
    uint32_t n;
    memcpy(&n, reinterpret_cast<const char *>(r) + 80, 4);
    // The sum is done in 64 bits because the count comes from the response. In 32 bits a count of
    // 214748365 would wrap to 88 and pass.
    return (uint64_t)kRspFixed + 20ull * n <= r->hubcp_rsp_length;
}

// Walks entries and records in parallel, entry n belonging to rec[n], so the list must still be in
// the order in which bld_clnt_rsp filled the records. A bad response is remembered as the result,
// but the loop goes on and frees the remaining entries.
int free_clnt_rsp(imc_clnt_rsp *b) {
    auto *rec = static_cast<mc_enumerate_rsp_t *>(b->first());
    uint32_t n = 0;
    int rc = 0;
    while (imc_link *l = imc_list_first(&b->crsp_rsps)) {
        imc_list_remove(l);
        auto *e = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
        if (!rsp_ok(e->prl_rsp)) {
            rc = imc_set_error(IMC_HERE, IMC_E_BAD_RSP_PTR);
        } else {
            // These calls need the raw response next to the record field, so they have to come
            // before the entry is freed below.
            imc_free_clnt_rsp_error(&rec[n].mc_error, e->prl_rsp);
            imc_free_clnt_rsp_string(&rec[n].mc_class_name, e->prl_rsp);
        }
        imc_free_pmsg_rsp(e);
        n++;
    }
    if (rc == 0 && n != b->crsp_rsp_cnt) rc = imc_set_error(IMC_HERE, IMC_E_BAD_RSP_PTR);
    return rc;
}

// Fills one record per response, in list order, and stops at the first failure; the block is then
// left to the caller, and both rsp_cb and rsp_ptr pass it to imc_free_clnt_rsp.
int bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    // Set before the first step that can fail, so the release routine is in place even for a block
    // that is only partly built.
    b->crsp_free = free_clnt_rsp;
    auto *rec = static_cast<mc_enumerate_rsp_t *>(b->first());
    uint32_t n = 0;
    for (imc_link *l = b->crsp_rsps.link_fwd_p; l != &b->crsp_rsps; l = l->link_fwd_p, n++) {
        hubcp_rsp_hdr_t *r = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link)->prl_rsp;
        if (!rsp_ok(r)) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
        int rc = imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec[n].mc_error);
        if (rc != 0) return rc;
        char *base = reinterpret_cast<char *>(r);
        uint32_t class_off, count;
        memcpy(&class_off, base + 76, 4);
        memcpy(&count, base + 80, 4);
        if ((rc = imc_bld_clnt_rsp_string(cd, r, class_off, &rec[n].mc_class_name)) != 0) return rc;
        rec[n].mc_rsrc_handle_count = count;
        // The handles are not copied: the pointer leads to byte 84 of the raw response, which
        // therefore has to live as long as the record. A count of zero gives a null pointer, not
        // one past the fixed part.
        rec[n].mc_rsrc_handles =
            count ? reinterpret_cast<pv_resource_handle_t *>(base + kRspFixed) : nullptr;
        if (imc_tr_any(IMC_TR_PROTOTORSP)) {
            void *rec_p = &rec[n];
            tr_record_data_1(IMC_TRACE_COMPONENT, 685, 2, &r, (int)sizeof r, &rec_p,
                             (int)sizeof rec_p);
        }
        if (imc_tr_any(IMC_TR_RESPONSES)) imc_trace_mc_enumerate_rsp_t(&rec[n]);
    }
    // The list and the announced count must agree, as callers of the array form rely on the count
    // to index the records.
    if (n != b->crsp_rsp_cnt) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    return 0;
}

// A callback receives exactly one record, so a block with any other count is refused. After a
// successful build the block is not freed here, either before or after the callback runs.
int rsp_cb(cu_iconv_t *cd, mc_sess_hndl_t session, imc_clnt_rsp *b, void *callback, void *token) {
    int rc = b->crsp_rsp_cnt == 1 ? bld_clnt_rsp(cd, b) : imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    if (rc != 0) {
        imc_free_clnt_rsp(b->first());
        return rc;
    }
    auto *rec = static_cast<mc_enumerate_rsp_t *>(b->first());
    if (imc_tr_exact_148(IMC_TR_CALLBACKS)) {
        if (imc_tr_level(IMC_TR_CALLBACKS) == 1)
            tr_record_data_1(IMC_TRACE_COMPONENT, 601, 1, &callback, (int)sizeof callback);
        else
            tr_record_data_1(IMC_TRACE_COMPONENT, 602, 4, &callback, (int)sizeof callback, &session,
                             (int)sizeof session, &rec, (int)sizeof rec, &token, (int)sizeof token);
    }
    // The pointer travelled as void * in the descriptor; this cast must name the same function
    // type that cb_desc was given.
    reinterpret_cast<mc_enumerate_cb_t *>(callback)(session, rec, token);
    if (imc_tr_exact_148(IMC_TR_CALLBACKS))
        tr_record_data_1(IMC_TRACE_COMPONENT, 603, 1, &callback, (int)sizeof callback);
    return 0;
}

// Writes the caller's two targets only after the whole array has been built, so on failure they
// keep their old values. An empty block or a missing count target is an error.
int rsp_ptr(cu_iconv_t *cd, imc_clnt_rsp *b, void *rsp_ptr, void *count_ptr) {
    int rc = (!count_ptr || b->crsp_rsp_cnt == 0) ? imc_set_error(IMC_HERE, IMC_E_INTERNAL)
                                                  : bld_clnt_rsp(cd, b);
    if (rc != 0) {
        imc_free_clnt_rsp(b->first());
        return rc;
    }
    *static_cast<void **>(rsp_ptr) = b->first();
    *static_cast<pv_uint32_t *>(count_ptr) = b->crsp_rsp_cnt;
    if (imc_tr_any(IMC_TR_RSPPTRS)) {
        void *first = b->first();
        uint32_t cnt = b->crsp_rsp_cnt;
        // 19 is the length of the type name with its terminating zero; adjust it if the name
        // changes.
        tr_record_data_1(IMC_TRACE_COMPONENT, 785, 5, "mc_enumerate_rsp_t", 19, &rsp_ptr,
                         (int)sizeof rsp_ptr, &first, (int)sizeof first, &count_ptr,
                         (int)sizeof count_ptr, &cnt, (int)sizeof cnt);
    }
    return 0;
}

// The builder is stored as a generic function pointer and has to be cast back to rsp_ptr's exact
// signature before it is called. Fields not set here are zero, among them the callback routine
// that cb_desc uses.
imc_rsp_desc_t ptr_desc(mc_enumerate_rsp_t **rsps, pv_uint32_t *count) {
    imc_rsp_desc_t d{};
    d.rd_form = IMC_RSP_PTR_ARRAY;
    d.rd_ptr_builder = reinterpret_cast<void (*)()>(rsp_ptr);
    d.rd_record_size = sizeof(mc_enumerate_rsp_t);
    d.rd_key_offset = kKeyOffset;
    d.rd_target1 = rsps;
    d.rd_target2 = count;
    return d;
}

// The counterpart for callbacks: the two targets hold the callback and its token, which reach
// rsp_cb as its last two arguments.
imc_rsp_desc_t cb_desc(mc_enumerate_cb_t *cb, void *token) {
    imc_rsp_desc_t d{};
    d.rd_form = IMC_RSP_CALLBACK;
    d.rd_rsp_routine = reinterpret_cast<void (*)()>(rsp_cb);
    d.rd_record_size = sizeof(mc_enumerate_rsp_t);
    d.rd_key_offset = kKeyOffset;
    d.rd_target1 = reinterpret_cast<void *>(cb);
    d.rd_target2 = token;
    return d;
}

struct trace_args {
    uint32_t first;
    const void *targets[2];
    const void *strings[2];
};

// F2 to F6 of one form: the converter, the command, then run or add.
int frame(uint32_t trace_id, bool group, uint32_t handle, const imc_rsp_desc_t &d,
          const pv_char_t *class_name, const pv_char_t *selection) {
    // Both kinds of descriptor keep their caller arguments in the two targets, so one trace layout
    // serves all four forms.
    trace_args a{handle, {d.rd_target1, d.rd_target2}, {class_name, selection}};
    imc_trace_api_entry(trace_id, &a, (int)sizeof a);
    if (imc_tr_level(IMC_TR_API) == 8) imc_trace_selection(class_name, selection);
    cu_iconv_t *cd = nullptr;
    // The handle is read as a group or a session according to the flag, and the same choice must
    // be made again when the command is handed over.
    int rc = group ? imc_access_cmdgrp_iconv_handle(handle, &cd)
                   : imc_access_sess_iconv_handle(handle, &cd);
    hubcp_cmd_hdr_t *cmd = nullptr;
    if (rc == 0) {
        rc = create_pcmd(cd, class_name, selection, &cmd);
        // The converter is needed only while the strings are built, so it is closed whether or not
        // that worked.
        cu_iconv_close_1(cd);
    }
    // A failed build never reaches this step. Once cmd is handed over, frame does not free it,
    // whatever the call returns.
    if (rc == 0)
        rc = group ? imc_add_client_cmd(handle, cmd, IMC_TARGET_NONE, 0, 0, &d, nullptr)
                   : imc_run_client_cmd(handle, cmd, &d, nullptr);
    imc_trace_api_exit(trace_id, rc);
    return rc;
}

}  // namespace

extern "C" int mc_enumerate_resources_bp_1(mc_sess_hndl_t session, mc_enumerate_rsp_t **rsps,
                                           pv_uint32_t *count, const pv_char_t *class_name,
                                           const pv_char_t *selection) {
    return frame(kTraceBase, false, session, ptr_desc(rsps, count), class_name, selection);
}

extern "C" int mc_enumerate_resources_ap_1(mc_cmdgrp_hndl_t group, mc_enumerate_rsp_t **rsps,
                                           pv_uint32_t *count, const pv_char_t *class_name,
                                           const pv_char_t *selection) {
    return frame(kTraceBase + 4, true, group, ptr_desc(rsps, count), class_name, selection);
}

extern "C" int mc_enumerate_resources_bc_1(mc_sess_hndl_t session, mc_enumerate_cb_t *cb,
                                           void *token, const pv_char_t *class_name,
                                           const pv_char_t *selection) {
    return frame(kTraceBase + 8, false, session, cb_desc(cb, token), class_name, selection);
}

extern "C" int mc_enumerate_resources_ac_1(mc_cmdgrp_hndl_t group, mc_enumerate_cb_t *cb,
                                           void *token, const pv_char_t *class_name,
                                           const pv_char_t *selection) {
    return frame(kTraceBase + 12, true, group, cb_desc(cb, token), class_name, selection);
}

int imc_enumerate_resources_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return bld_clnt_rsp(cd, b);
}
// Must match the record type that bld_clnt_rsp indexes, because this size sets the distance
// between records in the array.
uint32_t imc_enumerate_resources_record_size() { return sizeof(mc_enumerate_rsp_t); }
