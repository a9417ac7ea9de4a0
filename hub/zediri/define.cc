// mc_define: validating resource handles, defining and removing resources
// and refreshing the configuration of a class, in the four calling forms.
#include "families.h"
#include "family.h"

// Builds the commands that validate resource handles, define or remove a resource and refresh a
// class's configuration, and turns each raw response into a client record. A public entry point
// made by the IMC_FORMS macros calls its *_form function, which hands imc_family_form a
// descriptor, a trace step and a step that builds the command. The *_rsp types supply the other
// half: a length check, a record builder, a matching release and a trace routine. The
// imc_*_bld_clnt_rsp functions at the end use those same types, so both routes yield identical
// records.
#define IMC_UNIT "mc_define"

namespace {

// The largest count whose command length still fits 32 bits: 36 + 20 * 214748362 is 4294967276,
// while one more handle gives exactly 4294967296, which would wrap to 0.
constexpr uint32_t kMaxHandles = 214748362u;
// The same bound for define: 48 + 24 * 178956968 is 4294967280, and one more attribute passes
// 4294967295.
constexpr uint32_t kMaxAttrs = 178956968u;

// Shared by the define and undefine responses, which both carry a resource handle and a class
// name. Rec must have the members mc_rsrc_hndl, mc_error and mc_class_name.
template <class Rec, uint32_t M>
struct named_rsp {
    // The word at 76 and the handle at 80 are read without further checks in build, so this test
    // has to pass first; the 20-byte handle ends at 100, inside the 104 bytes demanded.
    static bool ok(const hubcp_rsp_hdr_t *r) { return imc_rsp_min(r, 104); }
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        // The handle is copied into the record, so release has nothing to do for it; the error and
        // the class name are built by helpers and need their matching free calls.
        memcpy(&rec->mc_rsrc_hndl, reinterpret_cast<char *>(r) + 80, sizeof rec->mc_rsrc_hndl);
        int rc = imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec->mc_error);
        // The word at 76 is the offset of the class name. A failed error conversion skips this
        // step and its code is returned.
        return rc == 0 ? imc_bld_clnt_rsp_string(cd, r, imc_rsp_word(r, 76), &rec->mc_class_name)
                       : rc;
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        imc_free_clnt_rsp_error(&rec->mc_error, r);
        imc_free_clnt_rsp_string(&rec->mc_class_name, r);
    }
};

struct define_rsp : named_rsp<mc_define_rsrc_rsp_t, 640> {
    using Rec = mc_define_rsrc_rsp_t;
    static constexpr const char *name = "mc_define_rsrc_rsp_t";
    static constexpr uint32_t cb_trace = 640;
    static void trace(const Rec *r) { imc_trace_mc_define_rsrc_rsp_t(r); }
};

struct undefine_rsp : named_rsp<mc_undefine_rsrc_rsp_t, 643> {
    using Rec = mc_undefine_rsrc_rsp_t;
    static constexpr const char *name = "mc_undefine_rsrc_rsp_t";
    static constexpr uint32_t cb_trace = 643;
    static void trace(const Rec *r) { imc_trace_mc_undefine_rsrc_rsp_t(r); }
};

struct refresh_rsp {
    using Rec = mc_class_name_rsp_t;
    static constexpr const char *name = "mc_class_name_rsp_t";
    static constexpr uint32_t cb_trace = 646;
    // This response has no resource handle: its last fixed field is the class name offset at 76,
    // so 80 bytes are enough.
    static bool ok(const hubcp_rsp_hdr_t *r) { return imc_rsp_min(r, 80); }
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        int rc = imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec->mc_error);
        return rc == 0 ? imc_bld_clnt_rsp_string(cd, r, imc_rsp_word(r, 76), &rec->mc_class_name)
                       : rc;
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        imc_free_clnt_rsp_error(&rec->mc_error, r);
        imc_free_clnt_rsp_string(&rec->mc_class_name, r);
    }
    static void trace(const Rec *r) { imc_trace_mc_class_name_rsp_t(r); }
};

using validate_rsp = imc_rsrc_hndl_rsp<637>;

// Checks the count before touching the array: zero is refused, and the upper limit keeps the
// length arithmetic within 32 bits. The two lambdas then work as a pair, size announcing the bytes
// beyond the 36 fixed ones and fill reporting the bytes really written. For three handles size
// gives 60 and fill reports 96.
int validate_create_pcmd(const pv_resource_handle_t *h, pv_uint32_t n, hubcp_cmd_hdr_t **out) {
    if (n == 0) return imc_set_error(IMC_HERE, IMC_E_BAD_HNDL_COUNT);
    if (n > kMaxHandles) return imc_set_error(IMC_HERE, IMC_E_TOO_LARGE);
    int rc = imc_check_array(h, n, "rsrc_hndls", PV_RSRC_HANDLE_PTR_ARRAY);
    if (rc != 0) return rc;
    auto size = [&](uint16_t, uint64_t *extra) {
        *extra = 20ull * n;
        return 0;
    };
    auto fill = [&](cu_iconv_t *, hubcp_cmd_hdr_t *cmd, uint64_t *used) {
        imc_cmd_put(cmd, 32, n);
        // The handles follow the count word at 32 directly, packed at 20 bytes each in the
        // caller's order.
        memcpy(reinterpret_cast<char *>(cmd) + 36, h, 20ull * n);
        *used = 36 + 20ull * n;
        return 0;
    };
    // No converter is passed, because the command holds no strings whose length could change in
    // conversion.
    return imc_create_pcmd(nullptr, HUBCP_CMD_VALIDATE_RSRC_HNDL, 36, false, size, fill, out);
}

int validate_form(int form, uint32_t handle, void *t1, void *t2, const pv_resource_handle_t *h,
                  pv_uint32_t n) {
    struct {
        uint32_t handle;
        void *t1, *t2;
        const void *h;
        pv_uint32_t n;
    } args{handle, t1, t2, h, n};
    // The second template argument is true here and in refresh_form, the families exported through
    // IMC_FORMS_ARRAY, and false in define_form and undefine_form, exported through IMC_FORMS_ONE.
    // Keep the two choices in step.
    return imc_family_form<validate_rsp, true>(
        {557, form, handle, t1, t2, 0, IMC_TARGET_NONE, 0, 0, false}, &args, (int)sizeof args,
        [&] { imc_trace_rsrc_hndl_array(h, n); },
        [&](cu_iconv_t *, hubcp_cmd_hdr_t **cmd) { return validate_create_pcmd(h, n, cmd); });
}

// The args struct only gathers the call's arguments for the entry trace. The lambdas capture the
// parameters by reference, so they must not outlive this call.
int define_form(int form, uint32_t handle, void *t1, void *t2, const pv_char_t *c,
                const mc_attribute_t *a, pv_uint32_t n, const pv_structured_data_t *sd) {
    struct {
        uint32_t handle;
        void *t1, *t2;
        const void *c, *a;
        pv_uint32_t n;
        const void *sd;
    } args{handle, t1, t2, c, a, n, sd};
    return imc_family_form<define_rsp, false>(
        {365, form, handle, t1, t2, 56, IMC_TARGET_NONE, 0, 0, true}, &args, (int)sizeof args,
        [&] {
            imc_trace_class(c);
            imc_trace_mc_attribute_t_array(a, n);
            imc_trace_pv_structured_data_t(sd);
        },
        [&](cu_iconv_t *cd, hubcp_cmd_hdr_t **cmd) {
            // Must come before the multiplication for b.fixed below, which is done in 32 bits and
            // would wrap for a larger count.
            if (n > kMaxAttrs) return imc_set_error(IMC_HERE, IMC_E_TOO_LARGE);
            int rc = imc_check_array(a, n, "attrs", 0);
            if (rc != 0) return rc;
            imc_body_t b{};
            b.word = HUBCP_CMD_DEFINE_RESOURCE;
            // Room for one entry is kept even without attributes: n = 0 and n = 1 both give 72
            // bytes, n = 2 gives 96.
            b.fixed = 48 + 24 * (n ? n : 1);
            b.has_sd = true;
            // The offsets describe one layout and must change together: structured data at 32,
            // class name at 40, attribute count at 44, entries from 48 on.
            b.sd_at = 32;
            b.sd_label = "data";
            b.sd = sd;
            b.has_attrs = true;
            b.count_at = 44;
            b.entries_at = 48;
            b.attrs = a;
            b.count = n;
            b.strings[0] = {c, 40};
            b.string_count = 1;
            return imc_create_body_pcmd(cd, b, cmd);
        });
}

int undefine_form(int form, uint32_t handle, void *t1, void *t2, pv_resource_handle_t h,
                  const pv_structured_data_t *sd) {
    struct {
        uint32_t handle;
        void *t1, *t2;
        pv_resource_handle_t h;
        const void *sd;
    } args{handle, t1, t2, h, sd};
    return imc_family_form<undefine_rsp, false>(
        {381, form, handle, t1, t2, 56, IMC_TARGET_NONE, 0, 0, true}, &args, (int)sizeof args,
        [&] { imc_trace_pv_structured_data_t(sd); },
        [&](cu_iconv_t *cd, hubcp_cmd_hdr_t **cmd) {
            imc_body_t b{};
            b.word = HUBCP_CMD_UNDEFINE_RESOURCE;
            b.fixed = 64;
            // Points at this function's own by-value parameter, which lives until undefine_form
            // returns; the body must not be kept longer than that.
            b.handle = &h;
            b.has_sd = true;
            b.sd_at = 56;
            b.sd_label = "data";
            b.sd = sd;
            return imc_create_body_pcmd(cd, b, cmd);
        });
}

int refresh_form(int form, uint32_t handle, void *t1, void *t2, const pv_char_t *c) {
    struct {
        uint32_t handle;
        void *t1, *t2;
        const void *c;
    } args{handle, t1, t2, c};
    return imc_family_form<refresh_rsp, true>(
        {397, form, handle, t1, t2, 56, IMC_TARGET_NONE, 0, 0, true}, &args, (int)sizeof args,
        [&] { imc_trace_class(c); },
        [&](cu_iconv_t *cd, hubcp_cmd_hdr_t **cmd) {
            imc_body_t b{};
            b.word = HUBCP_CMD_REFRESH_CONFIG;
            b.fixed = 40;
            // The class name is the only variable part; its offset goes to byte 32 of the 40-byte
            // fixed part.
            b.strings[0] = {c, 32};
            b.string_count = 1;
            return imc_create_body_pcmd(cd, b, cmd);
        });
}

}  // namespace

extern "C" {
// The parentheses of IMC_P keep the commas of a parameter list inside one macro argument. Each
// list of names must repeat its parameters in the order the *_form function takes them after t2.
IMC_FORMS_ARRAY(validate_rsrc_hndl, mc_rsrc_hndl_rsp_t, mc_val_rsrc_hndl_cb_t, validate_form,
                IMC_P(const pv_resource_handle_t *h, pv_uint32_t n), IMC_P(h, n))
IMC_FORMS_ONE(define_resource, mc_define_rsrc_rsp_t, mc_def_rsrc_cb_t, define_form,
              IMC_P(const pv_char_t *c, const mc_attribute_t *a, pv_uint32_t n,
                    const pv_structured_data_t *sd),
              IMC_P(c, a, n, sd))
IMC_FORMS_ONE(undefine_resource, mc_undefine_rsrc_rsp_t, mc_undef_rsrc_cb_t, undefine_form,
              IMC_P(pv_resource_handle_t h, const pv_structured_data_t *sd), IMC_P(h, sd))
IMC_FORMS_ARRAY(refresh_config, mc_class_name_rsp_t, mc_refresh_cfg_cb_t, refresh_form,
                IMC_P(const pv_char_t *c), IMC_P(c))
}

int imc_validate_rsrc_hndl_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<validate_rsp>(cd, b);
}
// Each size function must name the same response type as the builder above it, since the builder
// writes records of that type into space measured by this size.
uint32_t imc_validate_rsrc_hndl_record_size() { return sizeof(validate_rsp::Rec); }
int imc_define_resource_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<define_rsp>(cd, b);
}
uint32_t imc_define_resource_record_size() { return sizeof(define_rsp::Rec); }
int imc_undefine_resource_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<undefine_rsp>(cd, b);
}
uint32_t imc_undefine_resource_record_size() { return sizeof(undefine_rsp::Rec); }
int imc_refresh_config_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<refresh_rsp>(cd, b);
}
uint32_t imc_refresh_config_record_size() { return sizeof(refresh_rsp::Rec); }
