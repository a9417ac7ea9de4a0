// mc_family: what the command families share beyond the templates.
#include "family.h"

// IMC_HERE expands to this name where it is used, so it has to be defined before the first such
// use.
#define IMC_UNIT "mc_family"

// A null array with a count of 0 passes, as nothing will be read from it.
int imc_check_array(const void *array, uint32_t count, const char *what, uint32_t type) {
    // Reading count names through a null array would fault in the caller's
    // process; it is refused before anything is built.
    if (!array && count > 0)
        return imc_set_error(IMC_HERE, IMC_E_BAD_POINTER, what, (unsigned)type);
    return 0;
}

int imc_check_names(uint32_t limit, const pv_char_t *const *names, uint32_t count) {
    // Tested before the pointer, so an oversized count with a null array reports IMC_E_TOO_LARGE.
    if (count > limit) return imc_set_error(IMC_HERE, IMC_E_TOO_LARGE);
    return imc_check_array(names, count, "attr_names", PV_CHAR_PTR_ARRAY);
}

// Both lambdas may run twice, first with the nominal and then with the maximum multiplier, so they
// keep their running totals in locals that start afresh.
int imc_create_body_pcmd(cu_iconv_t *cd, const imc_body_t &b, hubcp_cmd_hdr_t **out) {
    // Attributes with a count of 0 open no data area, though their count word is still written.
    bool data = b.has_sd || (b.has_attrs && b.count > 0);
    auto size = [&](uint16_t m, uint64_t *extra) {
        uint64_t n = 0;
        int rc = 0;
        if (b.has_attrs) {
            uint32_t values = 0, names = 0;
            if ((rc = imc_bld_proto_cmd_attrs_info(m, b.attrs, b.count, &values, &names)) != 0)
                return rc;
            n += (uint64_t)values + names;
        }
        if (b.has_sd) {
            uint32_t sd = 0;
            if ((rc = imc_bld_proto_cmd_structured_data_info(m, b.sd_label, b.sd, &sd)) != 0)
                return rc;
            n += sd;
        }
        // A null string adds nothing; "abc" with a multiplier of 3 adds 10 bytes, the last for the
        // terminator.
        for (int i = 0; i < b.string_count; i++) n += imc_str_room(m, b.strings[i].s);
        // The sum is kept in 64 bits so that it can't wrap before this test.
        if (n > 0xFFFFFFFFull) return imc_set_error(IMC_HERE, IMC_E_TOO_LARGE);
        *extra = n;
        return 0;
    };
    auto fill = [&](cu_iconv_t *c, hubcp_cmd_hdr_t *cmd, uint64_t *used) {
        char *base = reinterpret_cast<char *>(cmd);
        if (b.handle) memcpy(base + 32, b.handle, sizeof *b.handle);
        if (b.has_word52) imc_cmd_put(cmd, 52, b.word52);
        uint32_t in_area = 0;
        int rc = 0;
        // Structured data and attribute values advance the same in_area, so this order fixes their
        // layout.
        if (b.has_sd)
            rc = imc_bld_proto_cmd_structured_data(
                c, b.sd_label, b.sd, cmd, &in_area,
                reinterpret_cast<pv_pmsg_value_t *>(base + b.sd_at));
        if (rc == 0 && b.has_attrs)
            rc = imc_bld_proto_cmd_attrs_value(c, b.attrs, b.count, cmd, &in_area,
                                               base + b.entries_at);
        if (rc != 0) return rc;
        if (data) imc_bld_proto_cmd_data_area_done(cmd, in_area);
        // Names and strings start right behind the data area: with fixed at 64 and in_area at 24,
        // at byte 88.
        pv_char_t *next = base + b.fixed + in_area;
        if (b.has_attrs) {
            uint32_t count_word = 0;
            rc = imc_bld_proto_cmd_attrs(c, b.attrs, b.count, cmd, &next, &count_word,
                                         base + b.entries_at);
            imc_cmd_put(cmd, b.count_at, count_word);
        }
        // A failed name skips the strings; the used length is then ignored by imc_create_pcmd,
        // which frees the command.
        for (int i = 0; rc == 0 && i < b.string_count; i++)
            rc = imc_bld_proto_cmd_string(c, b.strings[i].s, cmd, &next,
                                          reinterpret_cast<uint32_t *>(base + b.strings[i].at));
        *used = imc_used_to(cmd, next);
        return rc;
    };
    return imc_create_pcmd(cd, b.word, b.fixed, data, size, fill, out);
}
