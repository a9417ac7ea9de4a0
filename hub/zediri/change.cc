// mc_change: setting persistent attributes, invoking actions, bringing
// resources online and offline, in the four calling forms.
#include "families.h"
#include "family.h"

// Builds the commands that change resources and turns their responses into public records. The
// macros at the end route the public calls to the *_form functions; a form packs its arguments
// into a block and gives imc_family_form two lambdas, one tracing the pointed-to input, the other
// building the command through set_body or sd_body. The *_rsp structs are the other half, passed
// as template arguments: ok checks the length, build fills the record from fixed byte offsets,
// release frees what build attached. No state is kept between calls, but the offsets in a form's
// descriptor and in its body builder have to agree.
#define IMC_UNIT "mc_change"

namespace {

// The largest count for which 56 + 24 * n still fits in 32 bits: 24 * 178956968 + 56 = 4294967288,
// just under 4294967296. One more entry gives 4294967312, which wraps to 16, and set_body would
// size the command far too small.
constexpr uint32_t kMaxAttrs = 178956968u;
constexpr uint32_t kKey = 56;

// Response layout for setting attributes on resources: a fixed part of 88 bytes, the entry count
// in the word at 84, then entries of 24 bytes. The members are static, so the templates work on
// the type itself and need no object.
struct set_rsp {
    using Rec = mc_set_rsp_t;
    static constexpr const char *name = "mc_set_rsp_t";
    static constexpr uint32_t cb_trace = 652;
    // Bounds the count by the response length before build walks the entries: a count of 2 needs
    // 88 + 2 * 24 = 136 bytes.
    static bool ok(const hubcp_rsp_hdr_t *r) { return imc_rsp_fits(r, 88, 84, 24); }
    // Stops at the first failing step and returns its code, so the record may be partly filled.
    // The handle is copied by value and needs no release; the error and the attribute array have
    // their counterparts in release, and a step added here needs one there too.
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        memcpy(&rec->mc_rsrc_hndl, reinterpret_cast<char *>(r) + 56, sizeof rec->mc_rsrc_hndl);
        int rc = imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec->mc_error);
        return rc == 0 ? imc_bld_clnt_rsp_error_attrs(cd, r, 88, imc_rsp_word(r, 84),
                                                      &rec->mc_error_attrs, &rec->mc_attr_count)
                       : rc;
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        imc_free_clnt_rsp_error(&rec->mc_error, r);
        imc_free_clnt_rsp_error_attrs(&rec->mc_error_attrs, &rec->mc_attr_count, r);
    }
    static void trace(const Rec *rec) { imc_trace_mc_set_rsp_t(rec); }
};

// Same layout as set_rsp from 84 on, but a class name takes the place of the resource handle,
// found through the word at 76.
struct class_set_rsp {
    using Rec = mc_class_set_rsp_t;
    static constexpr const char *name = "mc_class_set_rsp_t";
    static constexpr uint32_t cb_trace = 655;
    static bool ok(const hubcp_rsp_hdr_t *r) { return imc_rsp_fits(r, 88, 84, 24); }
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        int rc = imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec->mc_error);
        if (rc == 0) rc = imc_bld_clnt_rsp_string(cd, r, imc_rsp_word(r, 76), &rec->mc_class_name);
        return rc == 0 ? imc_bld_clnt_rsp_error_attrs(cd, r, 88, imc_rsp_word(r, 84),
                                                      &rec->mc_error_attrs, &rec->mc_attr_count)
                       : rc;
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        imc_free_clnt_rsp_error(&rec->mc_error, r);
        imc_free_clnt_rsp_string(&rec->mc_class_name, r);
        imc_free_clnt_rsp_error_attrs(&rec->mc_error_attrs, &rec->mc_attr_count, r);
    }
    static void trace(const Rec *rec) { imc_trace_mc_class_set_rsp_t(rec); }
};

// An action response is refused when its result count runs past its
// length, as the set responses are (88 + 8c must fit).
bool action_ok(const hubcp_rsp_hdr_t *r) {
    // Both tests matter when the count is 0: 88 bytes would satisfy the second one, yet the
    // response must have at least 96. With 3 results the second test decides, asking for 88 + 3 *
    // 8 = 112.
    return imc_rsp_min(r, 96) && imc_rsp_fits(r, 88, 84, 8);
}

// Results arrive as 8-byte entries from offset 88, which build turns into the pointer array
// mc_data with its length in mc_count.
struct action_rsp {
    using Rec = mc_action_rsp_t;
    static constexpr const char *name = "mc_action_rsp_t";
    static constexpr uint32_t cb_trace = 658;
    static bool ok(const hubcp_rsp_hdr_t *r) { return action_ok(r); }
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        memcpy(&rec->mc_rsrc_hndl, reinterpret_cast<char *>(r) + 56, sizeof rec->mc_rsrc_hndl);
        int rc = imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec->mc_error);
        return rc == 0 ? imc_bld_clnt_rsp_sd_pointer_array(cd, r, 88, imc_rsp_word(r, 84),
                                                           &rec->mc_data, &rec->mc_count)
                       : rc;
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        imc_free_clnt_rsp_error(&rec->mc_error, r);
        imc_free_clnt_rsp_sd_pointer_array(&rec->mc_data, &rec->mc_count, r);
    }
    static void trace(const Rec *rec) { imc_trace_mc_action_rsp_t(rec); }
};

// Combines the class name step of class_set_rsp with the result array of action_rsp.
struct class_action_rsp {
    using Rec = mc_class_action_rsp_t;
    static constexpr const char *name = "mc_class_action_rsp_t";
    static constexpr uint32_t cb_trace = 661;
    static bool ok(const hubcp_rsp_hdr_t *r) { return action_ok(r); }
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        int rc = imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec->mc_error);
        if (rc == 0) rc = imc_bld_clnt_rsp_string(cd, r, imc_rsp_word(r, 76), &rec->mc_class_name);
        return rc == 0 ? imc_bld_clnt_rsp_sd_pointer_array(cd, r, 88, imc_rsp_word(r, 84),
                                                           &rec->mc_data, &rec->mc_count)
                       : rc;
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        imc_free_clnt_rsp_error(&rec->mc_error, r);
        imc_free_clnt_rsp_string(&rec->mc_class_name, r);
        imc_free_clnt_rsp_sd_pointer_array(&rec->mc_data, &rec->mc_count, r);
    }
    static void trace(const Rec *rec) { imc_trace_mc_class_action_rsp_t(rec); }
};

// Fills the layout shared by the three set commands, with word choosing the target: the handle
// form passes h and no strings, the class form the name's word at 32, the selection form that and
// the selection's word at 36. The two string forms pass a null h.
int set_body(cu_iconv_t *cd, uint32_t word, const pv_resource_handle_t *h, const pv_char_t *c,
             const pv_char_t *s, const mc_attribute_t *a, pv_uint32_t n, hubcp_cmd_hdr_t **cmd) {
    if (n > kMaxAttrs) return imc_set_error(IMC_HERE, IMC_E_TOO_LARGE);
    int rc = imc_check_array(a, n, "attrs", 0);
    if (rc != 0) return rc;
    imc_body_t b{};
    b.word = word;
    // Room for one entry is kept even when there are none, so n = 0 and n = 1 both give 80 bytes
    // and n = 3 gives 128. The true number goes into count.
    b.fixed = 56 + 24 * (n ? n : 1);
    b.handle = h;
    b.has_attrs = true;
    b.count_at = 52;
    b.entries_at = 56;
    b.attrs = a;
    b.count = n;
    // The selection is added ahead of the class name although its word lies behind the other's;
    // the number in the pair, not the order of adding, says which word belongs to which string.
    if (word == HUBCP_CMD_SET_SELECT) b.strings[b.string_count++] = {s, 36};
    if (word != HUBCP_CMD_SET_HANDLE) b.strings[b.string_count++] = {c, 32};
    return imc_create_body_pcmd(cd, b, cmd);
}

// Serves the four commands that carry one structured data value, in a fixed part of 64 bytes. The
// word at 52 has two uses: online puts its node number there, the action commands the action name.
// They don't collide, because node is true just for online, which passes no action.
int sd_body(cu_iconv_t *cd, uint32_t word, const pv_resource_handle_t *h, const pv_char_t *c,
            const pv_char_t *action, bool node, uint32_t node_number,
            const pv_structured_data_t *sd, hubcp_cmd_hdr_t **cmd) {
    imc_body_t b{};
    b.word = word;
    b.fixed = 64;
    b.handle = h;
    b.has_word52 = node;
    b.word52 = node_number;
    b.has_sd = true;
    b.sd_at = 56;
    b.sd = sd;
    // An action's input is named by the action in the value errors.
    bool is_action = word == HUBCP_CMD_INVOKE_ACTION || word == HUBCP_CMD_INVOKE_CLASS_ACTION;
    // A null action still gives a non-null label, while the null itself goes unchanged into the
    // string list below.
    b.sd_label = is_action ? (action ? action : "") : "data";
    if (is_action) b.strings[b.string_count++] = {action, 52};
    if (word == HUBCP_CMD_INVOKE_CLASS_ACTION) b.strings[b.string_count++] = {c, 32};
    return imc_create_body_pcmd(cd, b, cmd);
}

// Argument block handed to imc_family_form by address and size. It holds the pointers as given,
// not what they point to; the trace lambdas cover the contents. A form that lacks an argument
// fills its place with null or an empty handle, so the three set forms share one layout.
struct set_args {
    uint32_t handle;
    void *t1, *t2;
    const void *c, *s;
    pv_resource_handle_t h;
    const void *a;
    pv_uint32_t n;
};

// The descriptor's 32 and 36 are the words where set_body puts the class name and the selection,
// so they have to follow any change there. The true template argument pairs with IMC_FORMS_ARRAY
// below; forms with false go with IMC_FORMS_ONE.
int set_select_form(int form, uint32_t handle, void *t1, void *t2, const pv_char_t *c,
                    const pv_char_t *s, const mc_attribute_t *a, pv_uint32_t n) {
    set_args args{handle, t1, t2, c, s, {}, a, n};
    return imc_family_form<set_rsp, true>(
        {429, form, handle, t1, t2, kKey, IMC_TARGET_SELECTION, 32, 36, true}, &args,
        (int)sizeof args,
        [&] {
            imc_trace_selection(c, s);
            imc_trace_mc_attribute_t_array(a, n);
        },
        [&](cu_iconv_t *cd, hubcp_cmd_hdr_t **cmd) {
            return set_body(cd, HUBCP_CMD_SET_SELECT, nullptr, c, s, a, n, cmd);
        });
}

int set_handle_form(int form, uint32_t handle, void *t1, void *t2, pv_resource_handle_t h,
                    const mc_attribute_t *a, pv_uint32_t n) {
    set_args args{handle, t1, t2, nullptr, nullptr, h, a, n};
    return imc_family_form<set_rsp, false>(
        {445, form, handle, t1, t2, kKey, IMC_TARGET_HANDLE, 32, 0, true}, &args, (int)sizeof args,
        [&] { imc_trace_mc_attribute_t_array(a, n); },
        [&](cu_iconv_t *cd, hubcp_cmd_hdr_t **cmd) {
            // h is this function's own copy of the handle, so its address is good just until the
            // form returns. The command has to be built within the call, which also holds for
            // whatever the lambdas capture by reference.
            return set_body(cd, HUBCP_CMD_SET_HANDLE, &h, nullptr, nullptr, a, n, cmd);
        });
}

// Has no target kind and zero target offsets. A command added with that kind is refused by an
// ordered group, see imc_ordered_cmdgrp_checks.
int class_set_form(int form, uint32_t handle, void *t1, void *t2, const pv_char_t *c,
                   const mc_attribute_t *a, pv_uint32_t n) {
    set_args args{handle, t1, t2, c, nullptr, {}, a, n};
    return imc_family_form<class_set_rsp, false>(
        {461, form, handle, t1, t2, kKey, IMC_TARGET_NONE, 0, 0, true}, &args, (int)sizeof args,
        [&] {
            imc_trace_class(c);
            imc_trace_mc_attribute_t_array(a, n);
        },
        [&](cu_iconv_t *cd, hubcp_cmd_hdr_t **cmd) {
            return set_body(cd, HUBCP_CMD_CLASS_SET, nullptr, c, nullptr, a, n, cmd);
        });
}

// Counterpart of set_args for the four forms with structured data. node carries a caller's value
// just for online; the others put 0 there.
struct sd_args {
    uint32_t handle;
    void *t1, *t2;
    pv_resource_handle_t h;
    const void *c, *action;
    pv_uint32_t node;
    const void *sd;
};

int action_form(int form, uint32_t handle, void *t1, void *t2, pv_resource_handle_t h,
                const pv_char_t *action, const pv_structured_data_t *sd) {
    sd_args args{handle, t1, t2, h, nullptr, action, 0, sd};
    return imc_family_form<action_rsp, true>(
        {477, form, handle, t1, t2, kKey, IMC_TARGET_HANDLE, 32, 0, true}, &args, (int)sizeof args,
        [&] {
            imc_trace_action(action);
            imc_trace_pv_structured_data_t(sd);
        },
        [&](cu_iconv_t *cd, hubcp_cmd_hdr_t **cmd) {
            // The arguments false and 0 mean that no node number is written, which leaves the word
            // at 52 to the action name.
            return sd_body(cd, HUBCP_CMD_INVOKE_ACTION, &h, nullptr, action, false, 0, sd, cmd);
        });
}

int class_action_form(int form, uint32_t handle, void *t1, void *t2, const pv_char_t *c,
                      const pv_char_t *action, const pv_structured_data_t *sd) {
    sd_args args{handle, t1, t2, {}, c, action, 0, sd};
    return imc_family_form<class_action_rsp, true>(
        {493, form, handle, t1, t2, kKey, IMC_TARGET_NONE, 0, 0, true}, &args, (int)sizeof args,
        [&] {
            imc_trace_class(c);
            imc_trace_action(action);
            imc_trace_pv_structured_data_t(sd);
        },
        [&](cu_iconv_t *cd, hubcp_cmd_hdr_t **cmd) {
            return sd_body(cd, HUBCP_CMD_INVOKE_CLASS_ACTION, nullptr, c, action, false, 0, sd,
                           cmd);
        });
}

// Node 0 is sent like any other number, since the flag and not the value decides whether the word
// is written. Offline passes false and writes none.
int online_form(int form, uint32_t handle, void *t1, void *t2, pv_resource_handle_t h,
                pv_uint32_t node, const pv_structured_data_t *sd) {
    sd_args args{handle, t1, t2, h, nullptr, nullptr, node, sd};
    return imc_family_form<imc_rsrc_hndl_rsp<664>, false>(
        {509, form, handle, t1, t2, kKey, IMC_TARGET_HANDLE, 32, 0, true}, &args, (int)sizeof args,
        [&] { imc_trace_pv_structured_data_t(sd); },
        [&](cu_iconv_t *cd, hubcp_cmd_hdr_t **cmd) {
            return sd_body(cd, HUBCP_CMD_ONLINE, &h, nullptr, nullptr, true, node, sd, cmd);
        });
}

int offline_form(int form, uint32_t handle, void *t1, void *t2, pv_resource_handle_t h,
                 const pv_structured_data_t *sd) {
    sd_args args{handle, t1, t2, h, nullptr, nullptr, 0, sd};
    return imc_family_form<imc_rsrc_hndl_rsp<667>, false>(
        {525, form, handle, t1, t2, kKey, IMC_TARGET_HANDLE, 32, 0, true}, &args, (int)sizeof args,
        [&] { imc_trace_pv_structured_data_t(sd); },
        [&](cu_iconv_t *cd, hubcp_cmd_hdr_t **cmd) {
            return sd_body(cd, HUBCP_CMD_OFFLINE, &h, nullptr, nullptr, false, 0, sd, cmd);
        });
}

}  // namespace

extern "C" {
// The macros get a form function, a parameter list and the matching argument list. IMC_P wraps a
// list with commas so that it passes as one macro argument. Names and order in both lists have to
// agree with the form's parameters after t2.
IMC_FORMS_ARRAY(set_select, mc_set_rsp_t, mc_set_cb_t, set_select_form,
                IMC_P(const pv_char_t *c, const pv_char_t *s, const mc_attribute_t *a,
                      pv_uint32_t n),
                IMC_P(c, s, a, n))
IMC_FORMS_ONE(set_handle, mc_set_rsp_t, mc_set_cb_t, set_handle_form,
              IMC_P(pv_resource_handle_t h, const mc_attribute_t *a, pv_uint32_t n), IMC_P(h, a, n))
IMC_FORMS_ONE(class_set, mc_class_set_rsp_t, mc_class_set_cb_t, class_set_form,
              IMC_P(const pv_char_t *c, const mc_attribute_t *a, pv_uint32_t n), IMC_P(c, a, n))
IMC_FORMS_ARRAY(invoke_action, mc_action_rsp_t, mc_action_cb_t, action_form,
                IMC_P(pv_resource_handle_t h, const pv_char_t *act, const pv_structured_data_t *sd),
                IMC_P(h, act, sd))
IMC_FORMS_ARRAY(invoke_class_action, mc_class_action_rsp_t, mc_class_action_cb_t, class_action_form,
                IMC_P(const pv_char_t *c, const pv_char_t *act, const pv_structured_data_t *sd),
                IMC_P(c, act, sd))
IMC_FORMS_ONE(online, mc_rsrc_hndl_rsp_t, mc_online_cb_t, online_form,
              IMC_P(pv_resource_handle_t h, pv_uint32_t node, const pv_structured_data_t *sd),
              IMC_P(h, node, sd))
IMC_FORMS_ONE(offline, mc_rsrc_hndl_rsp_t, mc_offline_cb_t, offline_form,
              IMC_P(pv_resource_handle_t h, const pv_structured_data_t *sd), IMC_P(h, sd))
}

// The response structs are local to this unit, so these plain functions let other code build their
// records. The size functions use the same Rec, which keeps the reported size in step with what
// build writes.
int imc_set_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) { return imc_family_bld<set_rsp>(cd, b); }
uint32_t imc_set_record_size() { return sizeof(set_rsp::Rec); }
int imc_class_set_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<class_set_rsp>(cd, b);
}
uint32_t imc_class_set_record_size() { return sizeof(class_set_rsp::Rec); }
int imc_invoke_action_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<action_rsp>(cd, b);
}
uint32_t imc_invoke_action_record_size() { return sizeof(action_rsp::Rec); }
int imc_invoke_class_action_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<class_action_rsp>(cd, b);
}
uint32_t imc_invoke_class_action_record_size() { return sizeof(class_action_rsp::Rec); }
