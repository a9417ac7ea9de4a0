// mc_query: the attribute queries (by selection, by handle, of a class),
// persistent and dynamic, in the four calling forms.
#include "families.h"
#include "family.h"

// Sends the attribute queries and turns their responses into client records. The generated public
// functions pack their arguments into a query_args and call query_form, which sets up result
// delivery and has imc_run_form trace the call and build the command through create_query_pcmd.
// The shape in query_args decides which bytes of the command hold what, and query_form names the
// same offsets again for some commands, so the two must stay in step. Responses go through
// query_rsp or class_query_rsp, which share one fixed size and differ in what identifies the
// result.
#define IMC_UNIT "mc_query"

namespace {

// At this limit the fixed part is 60 + 4 * 0x3ffffff0 = 0xFFFFFFFC, which still fits in 32 bits;
// one more name would wrap it to 0.
constexpr uint32_t kMaxNames = 0x3ffffff0u;
// The attribute entries start here in both response kinds, and the word just before, at 84, holds
// their number.
constexpr uint32_t kRspFixed = 88;
// Where query_rsp finds the resource handle. The offset goes into the response descriptors of the
// class queries too, although class_query_rsp takes its class name from the word at 76.
constexpr uint32_t kKeyOffset = 56;

// Says which arguments are present and how the command is laid out. It is separate from the
// command word because the persistent and dynamic variants of a query share a layout.
enum shape { SELECT, HANDLE, CLASS };

// Fields that do not belong to the shape are null. Nothing is copied, so the caller's strings and
// names must last until the command is built.
struct query_args {
    shape kind;
    uint32_t word;
    const pv_char_t *class_name;
    const pv_char_t *selection;
    // Points at the by-value parameter of the public function and is therefore valid only until
    // that function returns.
    const pv_resource_handle_t *handle;
    const pv_char_t *const *names;
    pv_uint32_t count;
};

// Works as two callbacks for imc_create_pcmd, one that sizes the strings and one that writes the
// command.
int create_query_pcmd(cu_iconv_t *cd, const query_args &a, hubcp_cmd_hdr_t **out) {
    int rc = imc_check_names(kMaxNames, a.names, a.count);
    if (rc != 0) return rc;
    // Name slots begin at 60, with one reserved even for an empty list: 0 or 1 names give 64
    // bytes, 3 names give 72.
    uint32_t fixed = a.count <= 1 ? 64 : 60 + 4 * a.count;
    auto size = [&](uint16_t m, uint64_t *extra) {
        // Summed in 64 bits so that the check below sees an excess over 32 bits. Both strings are
        // null in a handle query, and the selection is null in a class query.
        uint64_t n = imc_str_room(m, a.class_name) + imc_str_room(m, a.selection);
        n += imc_names_room(m, a.names, a.count);
        if (n > 0xFFFFFFFFull) return imc_set_error(IMC_HERE, IMC_E_TOO_LARGE);
        *extra = n;
        return 0;
    };
    auto fill = [&](cu_iconv_t *c, hubcp_cmd_hdr_t *cmd, uint64_t *used) {
        char *base = reinterpret_cast<char *>(cmd);
        pv_char_t *next = base + fixed;
        auto word = [&](uint32_t at) { return reinterpret_cast<uint32_t *>(base + at); };
        imc_cmd_put(cmd, 56, a.count);
        // The handle takes the space from 32 on, where the other shapes keep the string words at
        // 32 and 36. That is why the two steps below test the shape: writing a string word in a
        // handle query would overwrite part of the handle.
        if (a.kind == HANDLE) memcpy(base + 32, a.handle, sizeof *a.handle);
        int r = 0;
        // Names go first into the string area, then the selection, then the class name. Name i is
        // tied to the word at 60 + 4 * i, and the first failure skips all that follow.
        for (pv_uint32_t i = 0; r == 0 && i < a.count; i++)
            r = imc_bld_proto_cmd_string(c, a.names[i], cmd, &next, word(60 + 4 * i));
        if (r == 0 && a.kind == SELECT)
            r = imc_bld_proto_cmd_string(c, a.selection, cmd, &next, word(36));
        if (r == 0 && a.kind != HANDLE)
            r = imc_bld_proto_cmd_string(c, a.class_name, cmd, &next, word(32));
        *used = imc_used_to(cmd, next);
        return r;
    };
    return imc_create_pcmd(cd, a.word, fixed, false, size, fill, out);
}

// Result for one resource, identified by its handle. The handle is copied into the record, so
// release has nothing to do for it.
struct query_rsp {
    using Rec = mc_query_rsp_t;
    static constexpr const char *name = "mc_query_rsp_t";
    static constexpr uint32_t cb_trace = 604;
    static bool ok(const hubcp_rsp_hdr_t *r) { return imc_rsp_fits(r, kRspFixed, 84, 24); }
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        int rc = imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec->mc_error);
        if (rc != 0) return rc;
        memcpy(&rec->mc_rsrc_hndl, reinterpret_cast<char *>(r) + 56, sizeof rec->mc_rsrc_hndl);
        return imc_bld_clnt_rsp_attrs(cd, r, kRspFixed, imc_rsp_word(r, 84), &rec->mc_attrs,
                                      &rec->mc_attr_count);
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        imc_free_clnt_rsp_error(&rec->mc_error, r);
        imc_free_clnt_rsp_attrs(&rec->mc_attrs, &rec->mc_attr_count, r);
    }
    static void trace(const Rec *rec) { imc_trace_mc_query_rsp_t(rec); }
};

// Result for a class, identified by name. Unlike a handle, the name is built separately, so it has
// its own failure check in build and its own step in release.
struct class_query_rsp {
    using Rec = mc_class_query_rsp_t;
    static constexpr const char *name = "mc_class_query_rsp_t";
    static constexpr uint32_t cb_trace = 607;
    static bool ok(const hubcp_rsp_hdr_t *r) { return imc_rsp_fits(r, kRspFixed, 84, 24); }
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        int rc = imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec->mc_error);
        if (rc == 0) rc = imc_bld_clnt_rsp_string(cd, r, imc_rsp_word(r, 76), &rec->mc_class_name);
        if (rc != 0) return rc;
        return imc_bld_clnt_rsp_attrs(cd, r, kRspFixed, imc_rsp_word(r, 84), &rec->mc_attrs,
                                      &rec->mc_attr_count);
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        imc_free_clnt_rsp_error(&rec->mc_error, r);
        imc_free_clnt_rsp_string(&rec->mc_class_name, r);
        imc_free_clnt_rsp_attrs(&rec->mc_attrs, &rec->mc_attr_count, r);
    }
    static void trace(const Rec *rec) { imc_trace_mc_class_query_rsp_t(rec); }
};

// form: 0 bp, 1 ap, 2 bc, 3 ac.
template <class F, bool Array>
int query_form(uint32_t base, int form, uint32_t handle, void *t1, void *t2, const query_args &a) {
    // The odd forms, ap and ac, work on a command group handle, the others on a session handle.
    bool group = form == 1 || form == 3;
    // With Array the caller gets a record array and a count; without it a single record, and t2 is
    // null. The callback forms make no such difference.
    imc_rsp_desc_t d = form < 2 ? imc_family_ptr_desc<F, Array>(t1, t2, kKeyOffset)
                                : imc_family_cb_desc<F>(t1, t2, kKeyOffset);
    uint32_t kind = IMC_TARGET_NONE, o1 = 0, o2 = 0;
    // The offsets are those that create_query_pcmd uses for the class name and selection words,
    // and in the next line for the handle. Only the persistent select and handle queries name a
    // target; the dynamic and class queries keep IMC_TARGET_NONE.
    if (a.word == HUBCP_CMD_QUERY_P_SELECT) kind = IMC_TARGET_SELECTION, o1 = 32, o2 = 36;
    if (a.word == HUBCP_CMD_QUERY_P_HANDLE) kind = IMC_TARGET_HANDLE, o1 = 32;
    imc_form_t f{base + 4 * (uint32_t)form, group, handle, &d, kind, o1, o2, nullptr, true};
    struct {
        uint32_t h;
        void *t1, *t2;
        query_args a;
        // Holds the handle itself, since args.a carries just a pointer to it. Queries without a
        // handle get a zeroed one, which avoids dereferencing null.
        pv_resource_handle_t rh;
    } args{handle, t1, t2, a, a.handle ? *a.handle : pv_resource_handle_t{}};
    return imc_run_form(
        f, &args, (int)sizeof args,
        [&] {
            // The two tests cover the shapes that have a class name. A handle query records just
            // the requested attribute names here.
            if (a.kind == SELECT) imc_trace_selection(a.class_name, a.selection);
            if (a.kind == CLASS) imc_trace_class(a.class_name);
            imc_trace_return_attrs(a.names, a.count);
        },
        [&](cu_iconv_t *cd, hubcp_cmd_hdr_t **cmd) { return create_query_pcmd(cd, a, cmd); });
}

}  // namespace

// The parameter names in these three lists are used by the matching _A macros inside the generated
// functions, so each list and its _A macro have to agree.
#define SEL const pv_char_t *c, const pv_char_t *s, const pv_char_t *const *n, pv_uint32_t k
#define HND pv_resource_handle_t h, const pv_char_t *const *n, pv_uint32_t k
#define CLS const pv_char_t *c, const pv_char_t *const *n, pv_uint32_t k
#define SEL_A(w) \
    query_args { SELECT, w, c, s, nullptr, n, k }
// Takes the address of the parameter h, which exists for as long as the generated function runs.
#define HND_A(w) \
    query_args { HANDLE, w, nullptr, nullptr, &h, n, k }
#define CLS_A(w) \
    query_args { CLASS, w, c, nullptr, nullptr, n, k }
#define CB(x) reinterpret_cast<void *>(x)

// The four forms of a family; P the parameter list, A the arguments.
#define QUERY_FORMS(fam, F, Arr, Rec, Cb, base, P, A)                        \
    int mc_##fam##_bp_1(mc_sess_hndl_t h0, Rec **r, QUERY_COUNT_##Arr P) {   \
        return query_form<F, Arr>(base, 0, h0, r, QUERY_CNT_##Arr, A);       \
    }                                                                        \
    int mc_##fam##_ap_1(mc_cmdgrp_hndl_t h0, Rec **r, QUERY_COUNT_##Arr P) { \
        return query_form<F, Arr>(base, 1, h0, r, QUERY_CNT_##Arr, A);       \
    }                                                                        \
    int mc_##fam##_bc_1(mc_sess_hndl_t h0, Cb *cb, void *tok, P) {           \
        return query_form<F, Arr>(base, 2, h0, CB(cb), tok, A);              \
    }                                                                        \
    int mc_##fam##_ac_1(mc_cmdgrp_hndl_t h0, Cb *cb, void *tok, P) {         \
        return query_form<F, Arr>(base, 3, h0, CB(cb), tok, A);              \
    }
// Chosen by pasting the Arr argument, so that argument must be written literally as true or false.
// The trailing comma belongs to the count parameter, and the false variant removes both together.
#define QUERY_COUNT_true pv_uint32_t *cnt,
#define QUERY_COUNT_false
#define QUERY_CNT_true cnt
#define QUERY_CNT_false nullptr
#define P(...) __VA_ARGS__

extern "C" {
// A selection can match several resources, so the select queries return an array with a count. A
// handle or a class names one thing, and those queries return a single record. The bases are 16
// apart, which leaves room for four forms at steps of four.
QUERY_FORMS(query_p_select, query_rsp, true, mc_query_rsp_t, mc_query_cb_t, 125, P(SEL),
            SEL_A(HUBCP_CMD_QUERY_P_SELECT))
QUERY_FORMS(query_d_select, query_rsp, true, mc_query_rsp_t, mc_query_cb_t, 141, P(SEL),
            SEL_A(HUBCP_CMD_QUERY_D_SELECT))
QUERY_FORMS(query_p_handle, query_rsp, false, mc_query_rsp_t, mc_query_cb_t, 157, P(HND),
            HND_A(HUBCP_CMD_QUERY_P_HANDLE))
QUERY_FORMS(query_d_handle, query_rsp, false, mc_query_rsp_t, mc_query_cb_t, 173, P(HND),
            HND_A(HUBCP_CMD_QUERY_D_HANDLE))
QUERY_FORMS(class_query_p, class_query_rsp, false, mc_class_query_rsp_t, mc_class_query_cb_t, 189,
            P(CLS), CLS_A(HUBCP_CMD_CLASS_QUERY_P))
QUERY_FORMS(class_query_d, class_query_rsp, false, mc_class_query_rsp_t, mc_class_query_cb_t, 205,
            P(CLS), CLS_A(HUBCP_CMD_CLASS_QUERY_D))
}

// Makes the rules of query_rsp usable from other source files, which cannot name a type in this
// unnamed namespace.
int imc_query_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<query_rsp>(cd, b);
}
uint32_t imc_query_record_size() { return sizeof(query_rsp::Rec); }
int imc_class_query_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<class_query_rsp>(cd, b);
}
uint32_t imc_class_query_record_size() { return sizeof(class_query_rsp::Rec); }
