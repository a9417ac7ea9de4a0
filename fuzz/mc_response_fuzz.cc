// Response messages from the daemon, in either byte order, through the
// client library's reader and its record builders. The input is the byte
// stream of the connection; its end is the end of the connection.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "families.h"
#include "rdwr.h"
#include "responses.h"

namespace {

const uint8_t *stream;
size_t stream_left;

ssize_t readv_from_input(int, const struct iovec *iov, int count) {
    size_t got = 0;
    for (int i = 0; i < count && stream_left > 0; i++) {
        size_t n = iov[i].iov_len < stream_left ? iov[i].iov_len : stream_left;
        memcpy(iov[i].iov_base, stream, n);
        stream += n;
        stream_left -= n;
        got += n;
    }
    return (ssize_t)got;
}

struct Record {
    mc_errnum_t error;
    pv_char_t *name;
    mc_attribute_t *attrs;
    uint32_t attr_count;
    mc_variety_t *varieties;
    uint32_t variety_count;
    mc_action_t *actions;
    uint32_t action_count;
    mc_error_attr_t *error_attrs;
    uint32_t error_attr_count;
    mc_valid_value_t *valid_values;
    uint32_t valid_value_count;
};

int free_record(imc_clnt_rsp *b) {
    auto *rec = static_cast<Record *>(b->first());
    imc_pmsg_rsp_t *e = imc_clnt_rsp_entry(b, 0);
    imc_free_clnt_rsp_error(&rec->error, e->prl_rsp);
    imc_free_clnt_rsp_string(&rec->name, e->prl_rsp);
    imc_free_clnt_rsp_attrs(&rec->attrs, &rec->attr_count, e->prl_rsp);
    imc_free_clnt_rsp_variety_list(&rec->varieties, &rec->variety_count);
    imc_free_clnt_rsp_def_actions(&rec->actions, &rec->action_count, e->prl_rsp);
    imc_free_clnt_rsp_error_attrs(&rec->error_attrs, &rec->error_attr_count, e->prl_rsp);
    imc_free_clnt_rsp_valid_values(PV_SD_PTR, &rec->valid_values, &rec->valid_value_count,
                                   e->prl_rsp);
    imc_list_remove(&e->prl_prime_link);
    imc_free_pmsg_rsp(e);
    return 0;
}

uint32_t word(const hubcp_rsp_hdr_t *r, uint32_t at) {
    uint32_t v = 0;
    if (at + 4 <= r->hubcp_rsp_length) memcpy(&v, reinterpret_cast<const char *>(r) + at, 4);
    return v;
}

struct family {
    uint32_t code;
    int (*build)(cu_iconv_t *, imc_clnt_rsp *);
    uint32_t (*size)();
};
#define FAMILY(code, name) \
    { code, name##_bld_clnt_rsp, name##_record_size }
const family families[] = {
    FAMILY(3, imc_reg_event),
    FAMILY(4, imc_reg_event),
    FAMILY(5, imc_reg_event),
    FAMILY(6, imc_event_notification),
    FAMILY(7, imc_class_event_notify),
    FAMILY(8, imc_unreg_event),
    FAMILY(9, imc_enumerate_resources),
    FAMILY(10, imc_query),
    FAMILY(11, imc_query),
    FAMILY(12, imc_query),
    FAMILY(13, imc_query),
    FAMILY(14, imc_class_query),
    FAMILY(15, imc_class_query),
    FAMILY(16, imc_qdef_resource_class),
    FAMILY(17, imc_qdef_p_attribute),
    FAMILY(18, imc_qdef_d_attribute),
    FAMILY(20, imc_qdef_sd),
    FAMILY(21, imc_qdef_valid_values),
    FAMILY(22, imc_qdef_actions),
    FAMILY(25, imc_validate_rsrc_hndl),
    FAMILY(26, imc_define_resource),
    FAMILY(27, imc_undefine_resource),
    FAMILY(28, imc_refresh_config),
    FAMILY(30, imc_set),
    FAMILY(31, imc_set),
    FAMILY(32, imc_class_set),
    FAMILY(33, imc_invoke_action),
    FAMILY(34, imc_invoke_class_action),
    FAMILY(38, imc_validate_rsrc_hndl),
    FAMILY(39, imc_validate_rsrc_hndl),
};

// The family that answers the response's command builds its records as
// the library would, and frees them again; a refusal leaves nothing behind.
void build_family_records(const hubcp_rsp_hdr_t *r) {
    uint32_t code = HUBCP_CMD_CODE(r->hubcp_rsp_word);
    for (const family &f : families) {
        if (f.code != code) continue;
        auto *e = static_cast<imc_pmsg_rsp_t *>(calloc(1, sizeof(imc_pmsg_rsp_t)));
        auto *copy = static_cast<hubcp_rsp_hdr_t *>(malloc(r->hubcp_rsp_length));
        if (!e || !copy) {
            free(e);
            free(copy);
            return;
        }
        memcpy(copy, r, r->hubcp_rsp_length);
        e->prl_flags = IMC_PRL_ALLOCATED;
        e->prl_rsp = copy;
        imc_clnt_rsp *b = nullptr;
        if (imc_create_clnt_rsp(e, f.size(), &b) != 0) {
            imc_free_pmsg_rsp(e);
            return;
        }
        f.build(nullptr, b);
        imc_free_clnt_rsp(b->first());
        return;
    }
}

// Builds what a family would from words the daemon controls.
void build_record(imc_pmsg_rsp_t *e) {
    build_family_records(e->prl_rsp);
    imc_clnt_rsp *b;
    if (imc_create_clnt_rsp(e, sizeof(Record), &b) != 0) {
        imc_free_pmsg_rsp(e);
        return;
    }
    b->crsp_free = free_record;
    auto *rec = static_cast<Record *>(b->first());
    hubcp_rsp_hdr_t *r = e->prl_rsp;
    if (imc_bld_clnt_rsp_error(nullptr, r, &r->hubcp_error, &rec->error) == 0 &&
        imc_bld_clnt_rsp_string(nullptr, r, word(r, 56), &rec->name) == 0 &&
        imc_bld_clnt_rsp_attrs(nullptr, r, word(r, 64), word(r, 60) & 0xFF, &rec->attrs,
                               &rec->attr_count) == 0 &&
        imc_bld_clnt_rsp_variety_list(r, word(r, 72), word(r, 68) & 0xFF, &rec->varieties,
                                      &rec->variety_count) == 0 &&
        imc_bld_clnt_rsp_def_actions(nullptr, r, word(r, 80), word(r, 76) & 0xFF, &rec->actions,
                                     &rec->action_count) == 0 &&
        imc_bld_clnt_rsp_error_attrs(nullptr, r, word(r, 88), word(r, 84) & 0xFF, &rec->error_attrs,
                                     &rec->error_attr_count) == 0)
        imc_bld_clnt_rsp_valid_values(nullptr, r, PV_SD_PTR, word(r, 96), word(r, 92) & 0xFF,
                                      &rec->valid_values, &rec->valid_value_count);
    mc_free_response_1(rec);
}

// The reader sizes its buffers by the lengths a message declares, as it must
// for a real connection; a declared message longer than what the input still
// holds would only end in a lost connection after a needless allocation, so
// the stream is cut right after that message's prefix.
size_t usable_length(const uint8_t *data, size_t size) {
    size_t pos = 0;
    while (size - pos >= 8) {
        uint32_t total;
        memcpy(&total, data + pos, 4);
        uint8_t order = data[pos + 5] & 3;
        if (order == 1) total = __builtin_bswap32(total);
        if ((order != 1 && order != 2) || total < 32) return size;
        if (total > size - pos) return pos + 8;
        pos += total;
    }
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    imc_sys_readv = readv_from_input;
    stream = data;
    stream_left = usable_length(data, size);
    imc_srs_t srs;
    imc_init_srs(&srs);
    // Each message's items are bounded by its length, which the input holds.
    for (int items = 0; items < 256; items++) {
        imc_pmsg_rsp_t *e = nullptr;
        cu_error_t *err = nullptr;
        int rc = imc_read_pmsg_rsp(-1, &srs, &e, &err);
        if (err) cu_rel_error_1(err);
        if (rc != 0) break;
        build_record(e);
    }
    imc_clean_srs(&srs);
    return 0;
}
