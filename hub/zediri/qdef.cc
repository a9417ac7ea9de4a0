// mc_qdef: the definition queries (resource classes, persistent and
// dynamic attributes, structured data, valid values, actions) in the four
// calling forms.
#include <initializer_list>
#include <utility>

#include "families.h"
#include "family.h"

// Sends the definition queries and turns their responses into client records. The macros near the
// end generate the public functions, which pack their arguments into a qdef_args and pass it to
// qdef_form; that picks how results are delivered and gives imc_run_form a tracing step and a step
// that builds the command. On the way back, one struct per query serves as the type argument of
// the imc_family templates: ok checks the response length, build fills a record, release frees
// what build made and trace records it. The byte offsets in ok, build and the command builder
// describe the wire layout and have to change together.
#define IMC_UNIT "mc_qdef"

namespace {

// Keeps the 32-bit size of the fixed part from wrapping: 52 + 4 * 0x3ffffff2 is 0xFFFFFFFC, and
// one more name would bring it to 0.
constexpr uint32_t kMaxNames = 0x3ffffff2u;
// The highest type code that data_type_at lets through, 22 itself included. The limit also bounds
// the index that numeric uses.
constexpr uint32_t kMaxType = 22;

// One argument set for all the queries here, so that a single command builder and a single form
// function can serve them. It holds the caller's pointers and copies no text, so the strings and
// the name array must stay valid until the command has been built.
struct qdef_args {
    uint32_t word;
    mc_qdef_opts_t options;
    const pv_char_t *class_name;
    // Goes into the command at offset 40. The resource class query has no such word and passes 0.
    uint32_t selector;
    const pv_char_t *const *names;
    pv_uint32_t count;
};

// Checks the names, works out the fixed size, and leaves the rest to imc_create_pcmd, which gets
// two callbacks: size says how much room the strings need and fill writes the fields and strings.
// The resource class command has a shorter layout with no selector, count or name slots.
int create_qdef_pcmd(cu_iconv_t *cd, const qdef_args &a, hubcp_cmd_hdr_t **out) {
    bool class_def = a.word == HUBCP_CMD_QDEF_RESOURCE_CLASS;
    int rc = imc_check_names(kMaxNames, a.names, a.count);
    if (rc != 0) return rc;
    // The name slots start at 52 and there is room for one even when no name is given. So 0 or 1
    // names give 56 bytes, and 3 names give 52 + 12 = 64.
    uint32_t fixed = class_def ? 40 : a.count <= 1 ? 56 : 52 + 4 * a.count;
    // Adds up the string room in 64 bits, so that the sum can be compared with the 32-bit limit
    // before it is narrowed. The fixed part is not counted here, as imc_create_pcmd receives it
    // separately.
    auto size = [&](uint16_t m, uint64_t *extra) {
        uint64_t n = imc_str_room(m, a.class_name);
        n += imc_names_room(m, a.names, a.count);
        if (n > 0xFFFFFFFFull) return imc_set_error(IMC_HERE, IMC_E_TOO_LARGE);
        *extra = n;
        return 0;
    };
    // Strings are laid out one behind another after the fixed part, names first and class name
    // last. The first failure stops the writing, but used is still set from wherever next has got
    // to.
    auto fill = [&](cu_iconv_t *c, hubcp_cmd_hdr_t *cmd, uint64_t *used) {
        char *base = reinterpret_cast<char *>(cmd);
        pv_char_t *next = base + fixed;
        // Turns a byte offset in the command into the address of the word that belongs to a
        // string.
        auto word = [&](uint32_t at) { return reinterpret_cast<uint32_t *>(base + at); };
        imc_cmd_put(cmd, 32, a.options);
        int r = 0;
        // Offsets 40 and up are fields in the longer layout only. In a resource class command the
        // string area already begins at 40, so writing them there would land in the text.
        if (!class_def) {
            imc_cmd_put(cmd, 40, a.selector);
            imc_cmd_put(cmd, 48, a.count);
            // Name i has its word at 52 + 4 * i, so the third name uses the one at 60. With a
            // count of 0 the loop leaves the spare slot at 52 alone.
            for (pv_uint32_t i = 0; r == 0 && i < a.count; i++)
                r = imc_bld_proto_cmd_string(c, a.names[i], cmd, &next, word(52 + 4 * i));
        }
        // Both layouts keep the class name's word at 36, which is why this step stands outside the
        // test on class_def.
        if (r == 0) r = imc_bld_proto_cmd_string(c, a.class_name, cmd, &next, word(36));
        *used = imc_used_to(cmd, next);
        return r;
    };
    return imc_create_pcmd(cd, a.word, fixed, false, size, fill, out);
}

// A data type read from the daemon is checked before it becomes an enum.
int data_type_at(hubcp_rsp_hdr_t *r, uint32_t at, pv_data_type_t *out) {
    uint32_t t = imc_rsp_word(r, at);
    // 22 passes and 23 is refused. On refusal the output keeps its earlier value, so callers must
    // stop rather than go on to use the type.
    if (t > kMaxType) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    *out = (pv_data_type_t)t;
    return 0;
}

// Copies the wire value out with memcpy, so the offset needs no particular alignment, and then
// converts it according to t. The type must have come through data_type_at first, and the response
// must be long enough to hold a whole pv_pmsg_value_t at the offset.
int value_at(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, pv_data_type_t t, uint32_t at, pv_value_t *v) {
    pv_pmsg_value_t in;
    memcpy(&in, reinterpret_cast<char *>(r) + at, sizeof in);
    return imc_bld_clnt_rsp_value(cd, r, t, v, &in);
}

// Indexes the type table without a range check and so relies on data_type_at having accepted t.
bool numeric(pv_data_type_t t) { return cu_dtc_table_1[t] & CU_DTC_NUMERIC; }

// Takes pairs of a response offset and a destination: the word at that offset is what
// imc_bld_clnt_rsp_string uses to find the text. It stops at the first failure, with the earlier
// strings already built and the later destinations untouched; the release function of the record
// deals with the built ones.
int strings(cu_iconv_t *cd, hubcp_rsp_hdr_t *r,
            std::initializer_list<std::pair<uint32_t, pv_char_t **>> s) {
    for (auto &p : s) {
        int rc = imc_bld_clnt_rsp_string(cd, r, imc_rsp_word(r, p.first), p.second);
        if (rc != 0) return rc;
    }
    return 0;
}

void free_strings(const hubcp_rsp_hdr_t *r, std::initializer_list<pv_char_t **> s) {
    for (pv_char_t **p : s) imc_free_clnt_rsp_string(p, r);
}

// The response has 116 fixed bytes followed by the resource manager entries, with their number in
// the word at 112.
struct rsrc_class {
    using Rec = mc_qdef_rsrc_class_rsp_t;
    static constexpr const char *name = "mc_qdef_rsrc_class_rsp_t";
    static constexpr uint32_t cb_trace = 610;
    // The 116 and 112 must agree with the start and count that build passes to
    // imc_bld_clnt_rsp_rsrc_mgrs, since build itself does not check the length again.
    static bool ok(const hubcp_rsp_hdr_t *r) { return imc_rsp_fits(r, 116, 112, 12); }
    // The error part comes first, and any failure returns at once with the record partly filled.
    // What was built up to then stays in the record for release.
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        int rc = imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec->mc_error);
        if (rc != 0) return rc;
        rec->mc_properties = imc_rsp_word(r, 56);
        uint16_t id;
        // The class id is a 16-bit field, so two bytes are copied and then widened. Reading a
        // whole word at 64 would pull in the two bytes behind it.
        memcpy(&id, reinterpret_cast<char *>(r) + 64, 2);
        rec->mc_class_id = id;
        // The order of this array is the order of the words on the wire: entry 0 is read from 80
        // and entry 5 from 100. Swapping two entries would swap two counts without any error.
        pv_uint32_t *counts[] = {&rec->mc_class_pattr_count, &rec->mc_class_dattr_count,
                                 &rec->mc_pattr_count,       &rec->mc_dattr_count,
                                 &rec->mc_action_count,      &rec->mc_class_action_count};
        for (int i = 0; i < 6; i++) *counts[i] = imc_rsp_word(r, 80 + 4 * i);
        rec->mc_error_count = imc_rsp_word(r, 104);
        rc = strings(cd, r,
                     {{60, &rec->mc_class_name},
                      {68, &rec->mc_display_name},
                      {72, &rec->mc_description},
                      {76, &rec->mc_locator}});
        if (rc != 0) return rc;
        return imc_bld_clnt_rsp_rsrc_mgrs(cd, r, 116, imc_rsp_word(r, 112), &rec->mc_rsrc_mgrs,
                                          &rec->mc_rsrc_mgr_count);
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        imc_free_clnt_rsp_error(&rec->mc_error, r);
        free_strings(r, {&rec->mc_class_name, &rec->mc_display_name, &rec->mc_description,
                         &rec->mc_locator});
        imc_free_clnt_rsp_rsrc_mgrs(&rec->mc_rsrc_mgrs, &rec->mc_rsrc_mgr_count, r);
    }
    static void trace(const Rec *rec) { imc_trace_mc_qdef_rsrc_class_rsp_t(rec); }
};

// The fields codes 17 and 18 share (56 to 87).
template <class Rec>
int attr_common(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
    // Fills the part of the record that persistent and dynamic attributes have in common. It is a
    // template because the two record types are unrelated but use the same member names.
    int rc = imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec->mc_error);
    if (rc != 0) return rc;
    rec->mc_properties = imc_rsp_word(r, 56);
    rec->mc_attribute_id = (hub_attribute_id_t)imc_rsp_word(r, 76);
    rec->mc_group_id = imc_rsp_word(r, 80);
    // The type is settled here because both callers go on to convert values with it. A bad type
    // ends the build before any of the strings below are made.
    if ((rc = data_type_at(r, 84, &rec->mc_data_type)) != 0) return rc;
    return strings(cd, r,
                   {{60, &rec->mc_program_name},
                    {64, &rec->mc_display_name},
                    {68, &rec->mc_group_name},
                    {72, &rec->mc_description}});
}

// Undoes attr_common and also frees the variety list, which attr_common does not build: pattr
// reads it by the words at 88 and 92, dattr by those at 92 and 96, but both keep it in the same
// members.
template <class Rec>
void attr_common_free(const hubcp_rsp_hdr_t *r, Rec *rec) {
    imc_free_clnt_rsp_error(&rec->mc_error, r);
    free_strings(r, {&rec->mc_program_name, &rec->mc_display_name, &rec->mc_group_name,
                     &rec->mc_description});
    imc_free_clnt_rsp_variety_list(&rec->mc_variety_list, &rec->mc_variety_count);
}

struct pattr {
    using Rec = mc_qdef_pattr_rsp_t;
    static constexpr const char *name = "mc_qdef_pattr_rsp_t";
    static constexpr uint32_t cb_trace = 613;
    // No array follows the fixed part directly, so a minimum length is enough. The 104 bytes reach
    // past the default value, which starts at 96.
    static bool ok(const hubcp_rsp_hdr_t *r) { return imc_rsp_min(r, 104); }
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        int rc = attr_common(cd, r, rec);
        // The list is found through two words of the response, at 88 and 92, and not at a fixed
        // place behind the header.
        if (rc == 0)
            rc = imc_bld_clnt_rsp_variety_list(r, imc_rsp_word(r, 88), imc_rsp_word(r, 92),
                                               &rec->mc_variety_list, &rec->mc_variety_count);
        // Has to come after attr_common, which sets and checks mc_data_type.
        if (rc == 0) rc = value_at(cd, r, rec->mc_data_type, 96, &rec->mc_default_value);
        return rc;
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        attr_common_free(r, rec);
        // The type chooses how the value is freed, so mc_data_type must still be what it was when
        // build converted the value.
        imc_free_clnt_rsp_value(rec->mc_data_type, &rec->mc_default_value, r);
    }
    static void trace(const Rec *rec) { imc_trace_mc_qdef_pattr_rsp_t(rec); }
};

struct dattr {
    using Rec = mc_qdef_dattr_rsp_t;
    static constexpr const char *name = "mc_qdef_dattr_rsp_t";
    static constexpr uint32_t cb_trace = 616;
    // The fixed part runs to 152; the last word that build reads is the one at 144.
    static bool ok(const hubcp_rsp_hdr_t *r) { return imc_rsp_min(r, 152); }
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        int rc = attr_common(cd, r, rec);
        if (rc != 0) return rc;
        rec->mc_variable_type = imc_rsp_word(r, 88);
        rc = imc_bld_clnt_rsp_variety_list(r, imc_rsp_word(r, 92), imc_rsp_word(r, 96),
                                           &rec->mc_variety_list, &rec->mc_variety_count);
        // The five string words lie behind the three values, which take the space from 104 up to
        // 128.
        if (rc == 0)
            rc = strings(cd, r,
                         {{128, &rec->mc_expression},
                          {132, &rec->mc_expression_description},
                          {136, &rec->mc_rearm_expression},
                          {140, &rec->mc_rearm_description},
                          {144, &rec->mc_PTX_name}});
        if (rc == 0) rc = value_at(cd, r, rec->mc_data_type, 104, &rec->mc_init_value);
        // Only a numeric scalar has bounds; anything else leaves both zero.
        if (rc == 0 && numeric(rec->mc_data_type)) {
            // The bounds are converted with the attribute's own type, minimum at 112 and maximum
            // at 120. If the first conversion fails, the second is not tried.
            rc = value_at(cd, r, rec->mc_data_type, 112, &rec->mc_min_value);
            if (rc == 0) rc = value_at(cd, r, rec->mc_data_type, 120, &rec->mc_max_value);
        }
        return rc;
    }
    // Frees the initial value but not the two bounds, which build fills for numeric types alone.
    // If bounds were ever built for other types, they would have to be released here too.
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        attr_common_free(r, rec);
        free_strings(r, {&rec->mc_expression, &rec->mc_expression_description,
                         &rec->mc_rearm_expression, &rec->mc_rearm_description, &rec->mc_PTX_name});
        imc_free_clnt_rsp_value(rec->mc_data_type, &rec->mc_init_value, r);
    }
    static void trace(const Rec *rec) { imc_trace_mc_qdef_dattr_rsp_t(rec); }
};

struct sd {
    using Rec = mc_qdef_sd_rsp_t;
    static constexpr const char *name = "mc_qdef_sd_rsp_t";
    static constexpr uint32_t cb_trace = 622;
    // The elements start at 76 and their number is at 72, the same two offsets that build uses.
    static bool ok(const hubcp_rsp_hdr_t *r) { return imc_rsp_fits(r, 76, 72, 20); }
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        int rc = imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec->mc_error);
        if (rc != 0) return rc;
        rec->mc_id = imc_rsp_word(r, 56);
        rec->mc_usage = imc_rsp_word(r, 64);
        rc = imc_bld_clnt_rsp_def_sd_elems(cd, r, 76, imc_rsp_word(r, 72), &rec->mc_sd_elements,
                                           &rec->mc_element_count);
        // The name is built after the element array. When it fails, the array is already in the
        // record and is left for release to free.
        if (rc == 0) rc = strings(cd, r, {{60, &rec->mc_program_name}});
        return rc;
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        imc_free_clnt_rsp_error(&rec->mc_error, r);
        imc_free_clnt_rsp_def_sd_elems(&rec->mc_sd_elements, &rec->mc_element_count, r);
        free_strings(r, {&rec->mc_program_name});
    }
    static void trace(const Rec *rec) { imc_trace_mc_qdef_sd_rsp_t(rec); }
};

// The data type at 64 governs all the values in the array that starts at 80, so one response
// carries values of a single type.
struct valid_values {
    using Rec = mc_qdef_valid_vals_rsp_t;
    static constexpr const char *name = "mc_qdef_valid_vals_rsp_t";
    static constexpr uint32_t cb_trace = 625;
    static bool ok(const hubcp_rsp_hdr_t *r) { return imc_rsp_fits(r, 80, 76, 32); }
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        int rc = imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec->mc_error);
        if (rc != 0) return rc;
        rec->mc_id = imc_rsp_word(r, 56);
        rec->mc_usage = imc_rsp_word(r, 60);
        rec->mc_action_type = imc_rsp_word(r, 72);
        // Must precede the array conversion below, which interprets the entries by this type.
        if ((rc = data_type_at(r, 64, &rec->mc_data_type)) != 0) return rc;
        rc = imc_bld_clnt_rsp_valid_values(cd, r, rec->mc_data_type, 80, imc_rsp_word(r, 76),
                                           &rec->mc_valid_values, &rec->mc_count);
        if (rc == 0) rc = strings(cd, r, {{68, &rec->mc_action_name}});
        return rc;
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        imc_free_clnt_rsp_error(&rec->mc_error, r);
        // Passes the same type that build used. Changing mc_data_type in between would make the
        // values be freed by the wrong rules.
        imc_free_clnt_rsp_valid_values(rec->mc_data_type, &rec->mc_valid_values, &rec->mc_count, r);
        free_strings(r, {&rec->mc_action_name});
    }
    static void trace(const Rec *rec) { imc_trace_mc_qdef_valid_vals_rsp_t(rec); }
};

// The fixed part is 64 bytes, with a 16-bit class id at 56 and the number of actions at 60, and
// the action entries follow it.
struct actions {
    using Rec = mc_qdef_actions_rsp_t;
    static constexpr const char *name = "mc_qdef_actions_rsp_t";
    static constexpr uint32_t cb_trace = 628;
    static bool ok(const hubcp_rsp_hdr_t *r) { return imc_rsp_fits(r, 64, 60, 40); }
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        int rc = imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec->mc_error);
        if (rc != 0) return rc;
        uint16_t id;
        memcpy(&id, reinterpret_cast<char *>(r) + 56, 2);
        rec->mc_class_id = id;
        // The entries are converted and later freed as a whole by a pair of helpers, so this
        // struct does not look inside an action.
        return imc_bld_clnt_rsp_def_actions(cd, r, 64, imc_rsp_word(r, 60), &rec->mc_actions,
                                            &rec->mc_action_count);
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        imc_free_clnt_rsp_error(&rec->mc_error, r);
        imc_free_clnt_rsp_def_actions(&rec->mc_actions, &rec->mc_action_count, r);
    }
    static void trace(const Rec *rec) { imc_trace_mc_qdef_actions_rsp_t(rec); }
};

// The one path behind all the generated functions. The form is 0 for bp, 1 for ap, 2 for bc and 3
// for ac; t1 and t2 are the record and count pointers in the first two and the callback and its
// token in the others.
template <class F>
int qdef_form(uint32_t base, int form, uint32_t handle, void *t1, void *t2, const qdef_args &a) {
    // The ap and ac forms get a command group handle, the bp and bc forms a session handle. Both
    // arrive in the same parameter, so this flag is what tells them apart.
    bool group = form == 1 || form == 3;
    imc_rsp_desc_t d =
        form < 2 ? imc_family_ptr_desc<F, true>(t1, t2, 0) : imc_family_cb_desc<F>(t1, t2, 0);
    // Gives the forms of one family numbers four apart: base 237 yields 237, 241, 245 and 249. The
    // next family starts at 253, so the bases in the list below must stay at least 16 apart.
    imc_form_t f{
        base + 4 * (uint32_t)form, group, handle, &d, IMC_TARGET_NONE, 0, 0, nullptr, true};
    // Gathers the call's arguments in one block that is passed on by address and size. It is a
    // local, good only until this function returns.
    struct {
        uint32_t h;
        void *t1, *t2;
        qdef_args a;
    } args{handle, t1, t2, a};
    return imc_run_form(
        f, &args, (int)sizeof args,
        [&] {
            imc_trace_qdef_options(a.options);
            imc_trace_class(a.class_name);
            // Decides which of the remaining arguments are worth recording. The resource class
            // query has no case because it has neither names nor a selector, and the attribute
            // queries record their names but not the selector.
            switch (a.word) {
                case HUBCP_CMD_QDEF_P_ATTRIBUTE:
                case HUBCP_CMD_QDEF_D_ATTRIBUTE:
                    imc_trace_attr_names(a.names, a.count);
                    break;
                case HUBCP_CMD_QDEF_SD:
                    imc_trace_sd_usage(a.selector);
                    imc_trace_names(a.names, a.count);
                    break;
                case HUBCP_CMD_QDEF_VALID_VALUES:
                    imc_trace_vv_usage(a.selector);
                    imc_trace_names(a.names, a.count);
                    break;
                case HUBCP_CMD_QDEF_ACTIONS:
                    imc_trace_names(a.names, a.count);
                    // Both callbacks hold references to a and so must not be kept beyond this
                    // call.
                    break;
            }
        },
        [&](cu_iconv_t *cd, hubcp_cmd_hdr_t **cmd) { return create_qdef_pcmd(cd, a, cmd); });
}

}  // namespace

// Turns the typed callback into a plain pointer so that it fits the same parameter as a record
// pointer. POSIX platforms allow this conversion between function and object pointers.
#define CB(x) reinterpret_cast<void *>(x)
// Generates four functions that differ in handle type, in how results come back and in the form
// number passed on. Here P and A are macro parameters; the macro P defined below is used at the
// places where QDEF_FORMS is invoked.
#define QDEF_FORMS(fam, F, Rec, Cb, base, P, A)                              \
    int mc_##fam##_bp_1(mc_sess_hndl_t h0, Rec **r, pv_uint32_t *cnt, P) {   \
        return qdef_form<F>(base, 0, h0, r, cnt, A);                         \
    }                                                                        \
    int mc_##fam##_ap_1(mc_cmdgrp_hndl_t h0, Rec **r, pv_uint32_t *cnt, P) { \
        return qdef_form<F>(base, 1, h0, r, cnt, A);                         \
    }                                                                        \
    int mc_##fam##_bc_1(mc_sess_hndl_t h0, Cb *cb, void *tok, P) {           \
        return qdef_form<F>(base, 2, h0, CB(cb), tok, A);                    \
    }                                                                        \
    int mc_##fam##_ac_1(mc_cmdgrp_hndl_t h0, Cb *cb, void *tok, P) {         \
        return qdef_form<F>(base, 3, h0, CB(cb), tok, A);                    \
    }
// Keeps a list with commas together as one macro argument. Braces do not shield commas from the
// preprocessor, so the qdef_args{...} of the resource class query needs it as well.
#define P(...) __VA_ARGS__
// The names o, c, sel, n and k are picked up by NAMES_A in the body of the generated functions, so
// the two macros must be changed together.
#define NAMES \
    mc_qdef_opts_t o, const pv_char_t *c, pv_uint32_t sel, const pv_char_t *const *n, pv_uint32_t k
#define NAMES_A(w) \
    qdef_args { w, o, c, sel, n, k }

extern "C" {
// C linkage keeps the generated names unmangled. The resource class query fills the unused
// selector and names with 0 and null.
QDEF_FORMS(qdef_resource_class, rsrc_class, mc_qdef_rsrc_class_rsp_t, mc_qdef_rsrc_class_cb_t, 221,
           P(mc_qdef_opts_t o, const pv_char_t *c),
           P(qdef_args{HUBCP_CMD_QDEF_RESOURCE_CLASS, o, c, 0, nullptr, 0}))
QDEF_FORMS(qdef_p_attribute, pattr, mc_qdef_pattr_rsp_t, mc_qdef_pattr_cb_t, 237, P(NAMES),
           NAMES_A(HUBCP_CMD_QDEF_P_ATTRIBUTE))
QDEF_FORMS(qdef_d_attribute, dattr, mc_qdef_dattr_rsp_t, mc_qdef_dattr_cb_t, 253, P(NAMES),
           NAMES_A(HUBCP_CMD_QDEF_D_ATTRIBUTE))
QDEF_FORMS(qdef_sd, sd, mc_qdef_sd_rsp_t, mc_qdef_sd_cb_t, 285, P(NAMES),
           NAMES_A(HUBCP_CMD_QDEF_SD))
QDEF_FORMS(qdef_valid_values, valid_values, mc_qdef_valid_vals_rsp_t, mc_qdef_valid_vals_cb_t, 301,
           P(NAMES), NAMES_A(HUBCP_CMD_QDEF_VALID_VALUES))
QDEF_FORMS(qdef_actions, actions, mc_qdef_actions_rsp_t, mc_qdef_actions_cb_t, 317, P(NAMES),
           NAMES_A(HUBCP_CMD_QDEF_ACTIONS))
}

// Like the builders after it, this gives other source files an ordinary function to call, as
// rsrc_class sits in an unnamed namespace and cannot be named outside.
int imc_qdef_resource_class_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<rsrc_class>(cd, b);
}
// The size of one record, for code that cannot name the record type.
uint32_t imc_qdef_resource_class_record_size() { return sizeof(rsrc_class::Rec); }
int imc_qdef_p_attribute_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<pattr>(cd, b);
}
uint32_t imc_qdef_p_attribute_record_size() { return sizeof(pattr::Rec); }
int imc_qdef_d_attribute_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<dattr>(cd, b);
}
uint32_t imc_qdef_d_attribute_record_size() { return sizeof(dattr::Rec); }
int imc_qdef_sd_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) { return imc_family_bld<sd>(cd, b); }
uint32_t imc_qdef_sd_record_size() { return sizeof(sd::Rec); }
int imc_qdef_valid_values_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<valid_values>(cd, b);
}
uint32_t imc_qdef_valid_values_record_size() { return sizeof(valid_values::Rec); }
int imc_qdef_actions_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<actions>(cd, b);
}
uint32_t imc_qdef_actions_record_size() { return sizeof(actions::Rec); }
