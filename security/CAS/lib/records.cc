// The four host-based authentication records: request, reply, credentials
// and the credentials' plaintext, each a run of labelled fields ended by
// its end label.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "cas_int.h"
#include "fields_int.h"

namespace {

struct out_field {
    pv_uint16_t label;
    cas_kind kind;
    const void *src;  // as cas_field's dest, read only
};

int write_record(const out_field *fields, std::size_t count, pv_uint16_t end_label,
                 sec_buffer_desc *out, const char *fn) {
    // Room for the fixed fields, the heads of the others and the end label;
    // every variable field grows the buffer by its value.
    pv_uint32_t size = CAS_LABEL_SIZE;
    for (std::size_t i = 0; i < count; ++i)
        size += fields[i].kind == cas_kind::u32 ? CAS_FIELD_HEAD + 4 : CAS_FIELD_HEAD;
    auto *start = static_cast<pv_uint8_t *>(std::malloc(size));
    if (start == nullptr) return cas__no_memory(fn, size);
    pv_uint8_t *cursor = start;
    int rc = 0;
    for (std::size_t i = 0; i < count && rc == 0; ++i) {
        const out_field &f = fields[i];
        switch (f.kind) {
            case cas_kind::u32:
                rc = cas__marshal_32int(f.label, *static_cast<const pv_uint32_t *>(f.src), &cursor);
                break;
            case cas_kind::str: {
                auto *b = static_cast<const sec_buffer_desc *>(f.src);
                rc = cas__marshal_string(f.label, static_cast<const char *>(b->value), 1, &size,
                                         &start, &cursor);
                break;
            }
            case cas_kind::bytes: {
                auto *b = static_cast<const sec_buffer_desc *>(f.src);
                pv_uint32_t n = b->length > 0 ? static_cast<pv_uint32_t>(b->length) : 0;
                rc = cas__marshal_bytestream(f.label, b->value, n, 1, &size, &start, &cursor);
                break;
            }
            case cas_kind::err:
                rc = cas__marshal_errblock(f.label, *static_cast<cu_error_t *const *>(f.src), 1,
                                           &size, &start, &cursor);
                break;
            case cas_kind::key:
                rc = cas__marshal_seckey(f.label, static_cast<const hba_key_t *>(f.src), 1, &size,
                                         &start, &cursor);
                break;
        }
    }
    if (rc == 0) rc = hba__marshal_endlabel(end_label, &cursor);
    if (rc) {
        explicit_bzero(start, size);
        std::free(start);
        return rc;
    }
    out->length = static_cast<pv_int32_t>(cursor - start);
    out->value = start;
    return 0;
}

int check_write(const void *record, sec_buffer_desc *out, const char *fn) {
    if (record == nullptr) return cas__bad_param(CAS_E_BADARG, fn, 1, 0);
    if (out == nullptr) return cas__bad_param(CAS_E_BADARG, fn, 2, 0);
    out->length = 0;
    out->value = nullptr;
    return 0;
}

int read_record(const sec_buffer_desc *in, void *record, std::size_t record_size, pv_uint16_t base,
                pv_uint16_t end_label, const cas_field *fields, std::size_t count, const char *fn) {
    if (in == nullptr || in->length <= 0 || in->value == nullptr)
        return cas__bad_param(CAS_E_BADARG, fn, 1, reinterpret_cast<std::uintptr_t>(in));
    if (record == nullptr) return cas__bad_param(CAS_E_BADARG, fn, 2, 0);
    std::memset(record, 0, record_size);
    auto *p = static_cast<const pv_uint8_t *>(in->value);
    return cas__read_fields(p, p + in->length, base, end_label, fields, count);
}

}  // namespace

extern "C" {

int hba_marshal_request(const hba_request_t *r, sec_buffer_desc *out) {
    static const char fn[] = "hba_marshal_request";
    int rc = check_write(r, out, fn);
    if (rc) return rc;
    const out_field f[] = {
        {0xB0A1, cas_kind::u32, &r->req_magic}, {0xB0A2, cas_kind::u32, &r->req_version},
        {0xB0A3, cas_kind::u32, &r->req_flags}, {0xB0A4, cas_kind::str, &r->req_uname},
        {0xB0A5, cas_kind::str, &r->req_tname}, {0xB0A6, cas_kind::bytes, &r->req_creds},
    };
    return write_record(f, std::size(f), HBA_REQ_END, out, fn);
}

int hba_marshal_reply(const hba_reply_t *r, sec_buffer_desc *out) {
    static const char fn[] = "hba_marshal_reply";
    int rc = check_write(r, out, fn);
    if (rc) return rc;
    const out_field f[] = {
        {0xB0B1, cas_kind::u32, &r->rep_magic},   {0xB0B2, cas_kind::u32, &r->rep_version},
        {0xB0B3, cas_kind::u32, &r->rep_flags},   {0xB0B4, cas_kind::u32, &r->rep_rcode},
        {0xB0B5, cas_kind::err, &r->rep_error},   {0xB0B6, cas_kind::key, &r->rep_skey},
        {0xB0B7, cas_kind::bytes, &r->rep_creds}, {0xB0B8, cas_kind::bytes, &r->rep_identity},
    };
    return write_record(f, std::size(f), HBA_REP_END, out, fn);
}

int hba_marshal_creds(const hba_creds_t *c, sec_buffer_desc *out) {
    static const char fn[] = "hba_marshal_creds";
    int rc = check_write(c, out, fn);
    if (rc) return rc;
    const out_field f[] = {
        {0xB0C1, cas_kind::u32, &c->cred_magic},     {0xB0C2, cas_kind::u32, &c->cred_version},
        {0xB0C3, cas_kind::u32, &c->cred_algo},      {0xB0C4, cas_kind::str, &c->cred_hname},
        {0xB0C5, cas_kind::bytes, &c->cred_encdata},
    };
    return write_record(f, std::size(f), HBA_CRED_END, out, fn);
}

int hba_marshal_encdata(const hba_encdata_t *e, sec_buffer_desc *out) {
    static const char fn[] = "hba_marshal_encdata";
    int rc = check_write(e, out, fn);
    if (rc) return rc;
    const out_field f[] = {
        {0xB0E1, cas_kind::u32, &e->enc_magic},     {0xB0E2, cas_kind::u32, &e->enc_version},
        {0xB0E3, cas_kind::u32, &e->enc_timestamp}, {0xB0E4, cas_kind::str, &e->enc_hname},
        {0xB0E5, cas_kind::str, &e->enc_uname},     {0xB0EA, cas_kind::str, &e->enc_tname},
        {0xB0E6, cas_kind::bytes, &e->enc_random},  {0xB0E7, cas_kind::u32, &e->enc_keytype},
        {0xB0E8, cas_kind::bytes, &e->enc_key},     {0xB0E9, cas_kind::bytes, &e->enc_reserved},
    };
    return write_record(f, std::size(f), HBA_ENC_END, out, fn);
}

int hba_unmarshal_request(const sec_buffer_desc *in, hba_request_t *r) {
    hba_request_t *d = r;
    const cas_field f[] = {
        {0xB0A1, cas_kind::u32, d ? &d->req_magic : nullptr},
        {0xB0A2, cas_kind::u32, d ? &d->req_version : nullptr},
        {0xB0A3, cas_kind::u32, d ? &d->req_flags : nullptr},
        {0xB0A4, cas_kind::str, d ? &d->req_uname : nullptr},
        {0xB0A5, cas_kind::str, d ? &d->req_tname : nullptr},
        {0xB0A6, cas_kind::bytes, d ? &d->req_creds : nullptr},
    };
    return read_record(in, r, sizeof *r, HBA_REQ_BASE, HBA_REQ_END, f, std::size(f),
                       "hba_unmarshal_request");
}

int hba_unmarshal_reply(const sec_buffer_desc *in, hba_reply_t *r) {
    hba_reply_t *d = r;
    const cas_field f[] = {
        {0xB0B1, cas_kind::u32, d ? &d->rep_magic : nullptr},
        {0xB0B2, cas_kind::u32, d ? &d->rep_version : nullptr},
        {0xB0B3, cas_kind::u32, d ? &d->rep_flags : nullptr},
        {0xB0B4, cas_kind::u32, d ? &d->rep_rcode : nullptr},
        {0xB0B5, cas_kind::err, d ? &d->rep_error : nullptr},
        {0xB0B6, cas_kind::key, d ? &d->rep_skey : nullptr},
        {0xB0B7, cas_kind::bytes, d ? &d->rep_creds : nullptr},
        {0xB0B8, cas_kind::bytes, d ? &d->rep_identity : nullptr},
    };
    return read_record(in, r, sizeof *r, HBA_REP_BASE, HBA_REP_END, f, std::size(f),
                       "hba_unmarshal_reply");
}

int hba_unmarshal_creds(const sec_buffer_desc *in, hba_creds_t *c) {
    hba_creds_t *d = c;
    const cas_field f[] = {
        {0xB0C1, cas_kind::u32, d ? &d->cred_magic : nullptr},
        {0xB0C2, cas_kind::u32, d ? &d->cred_version : nullptr},
        {0xB0C3, cas_kind::u32, d ? &d->cred_algo : nullptr},
        {0xB0C4, cas_kind::str, d ? &d->cred_hname : nullptr},
        {0xB0C5, cas_kind::bytes, d ? &d->cred_encdata : nullptr},
    };
    return read_record(in, c, sizeof *c, HBA_CRED_BASE, HBA_CRED_END, f, std::size(f),
                       "hba_unmarshal_creds");
}

int hba_unmarshal_encdata(const sec_buffer_desc *in, hba_encdata_t *e) {
    hba_encdata_t *d = e;
    const cas_field f[] = {
        {0xB0E1, cas_kind::u32, d ? &d->enc_magic : nullptr},
        {0xB0E2, cas_kind::u32, d ? &d->enc_version : nullptr},
        {0xB0E3, cas_kind::u32, d ? &d->enc_timestamp : nullptr},
        {0xB0E4, cas_kind::str, d ? &d->enc_hname : nullptr},
        {0xB0E5, cas_kind::str, d ? &d->enc_uname : nullptr},
        {0xB0EA, cas_kind::str, d ? &d->enc_tname : nullptr},
        {0xB0E6, cas_kind::bytes, d ? &d->enc_random : nullptr},
        {0xB0E7, cas_kind::u32, d ? &d->enc_keytype : nullptr},
        {0xB0E8, cas_kind::bytes, d ? &d->enc_key : nullptr},
        {0xB0E9, cas_kind::bytes, d ? &d->enc_reserved : nullptr},
    };
    return read_record(in, e, sizeof *e, HBA_ENC_BASE, HBA_ENC_END, f, std::size(f),
                       "hba_unmarshal_encdata");
}

void hba_release_request(hba_request_t *r) {
    if (r == nullptr) return;
    cas__wipe(&r->req_uname);
    cas__wipe(&r->req_tname);
    cas__wipe(&r->req_creds);
}

void hba_release_reply(hba_reply_t *r) {
    if (r == nullptr) return;
    if (r->rep_error != nullptr) cu_rel_error_1(r->rep_error);
    r->rep_error = nullptr;
    cas__wipe(&r->rep_skey.key_secret);
    cas__wipe(&r->rep_creds);
    cas__wipe(&r->rep_identity);
}

void hba_release_creds(hba_creds_t *c) {
    if (c == nullptr) return;
    cas__wipe(&c->cred_hname);
    cas__wipe(&c->cred_encdata);
}

void hba_release_encdata(hba_encdata_t *e) {
    if (e == nullptr) return;
    cas__wipe(&e->enc_hname);
    cas__wipe(&e->enc_uname);
    cas__wipe(&e->enc_tname);
    cas__wipe(&e->enc_random);
    cas__wipe(&e->enc_key);
    cas__wipe(&e->enc_reserved);
}

}  // extern "C"
