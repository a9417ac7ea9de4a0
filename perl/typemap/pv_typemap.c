/* The shared conversion between typed values and Perl values. */
#define PERL_NO_GET_CONTEXT
#include "pv_typemap.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Sizes a block whose last member is a run of n elements. Counting from the offset of that member,
   not from sizeof the struct, gives the same answer whatever length the struct declares for it.
   With n = 0 the result is just the header, which still holds the element count. */
#define SD_BYTES(n) \
    (offsetof(pv_structured_data_t, elements) + (n) * sizeof(pv_structured_data_element_t))
#define ARRAY_BYTES(n) (offsetof(pv_array_t, elements) + (n) * sizeof(pv_value_t))
#define BINARY_BYTES(n) (offsetof(pv_binary_t, data) + (n))

/* Returns zero-filled memory, and much here depends on that: copied strings get their terminator
   from it, and elements not reached by a failed conversion hold null pointers that can be released
   without harm. The block comes from Perl's allocator, so it must go back through Safefree, not
   free. */
static void *zalloc(size_t n) {
    /* Perl's allocator ends the process rather than return null. */
    return safecalloc(n ? n : 1, 1);
}

/* The top index of an empty array is -1, so adding one gives 0. Holes in a sparse array count as
   elements. */
static SSize_t length_of(pTHX_ AV *av) { return av_top_index(av) + 1; }

/* Sets target to a new reference to referent, which it takes over. */
static void set_ref(pTHX_ SV *target, SV *referent) {
    /* The new reference takes over the caller's count on referent. Copying it into target raises
       that count to 2, and dropping the temporary brings it back to 1, held by target alone.
       Without the last step the referent would leak. */
    SV *rv = newRV_noinc(referent);
    sv_setsv(target, rv);
    SvREFCNT_dec(rv);
}

/* Whole decimal text: an optional sign (only '+' when unsigned), digits. */
static int decimal_text(const char *s, STRLEN len, int allow_minus) {
    STRLEN i = 0;
    if (i < len && (s[i] == '+' || (allow_minus && s[i] == '-'))) ++i;
    /* Catches both the empty string and a lone sign, neither of which has a digit. */
    if (i == len) return 0;
    /* Checks all len bytes, so an embedded NUL, a space or a trailing letter fails the text.
       strtoll and strtoull would skip leading blanks and stop quietly at the first odd character. */
    for (; i < len; ++i)
        if (s[i] < '0' || s[i] > '9') return 0;
    return 1;
}

/* Returns 1, the failure status, so that a caller can warn and fail in one return statement. */
static int not_whole(pTHX_ int type) {
    Perl_warn(aTHX_ "unpack_simple_value: not a whole number in the range of data type %d", type);
    return 1;
}

/* Converts without rounding or wrapping: a value that does not fit exactly fails with a warning
   and leaves *out untouched. The integer form of the scalar is preferred, then the floating one,
   then the text, so a scalar with several valid forms is read by the first of these. Undef, null
   and references without a number or text of their own fail. */
int unpack_int64(pTHX_ SV *sv, pv_int64_t *out) {
    if (!sv || !SvOK(sv)) return not_whole(aTHX_ PV_INT64);
    if (SvIOK(sv)) {
        /* Perl keeps integers above the signed range as unsigned. 9223372036854775807 still fits
           here, and 9223372036854775808 is refused, not turned negative. */
        if (SvIsUV(sv) && SvUVX(sv) > (UV)INT64_MAX) return not_whole(aTHX_ PV_INT64);
        *out = SvIsUV(sv) ? (pv_int64_t)SvUVX(sv) : (pv_int64_t)SvIVX(sv);
        return 0;
    }
    if (SvNOK(sv)) {
        NV d = SvNVX(sv);
        /* The lower bound, -2^63, is itself a valid value, while the upper one, 2^63, is one too
           many, hence the different comparisons. NaN fails the floor test because it equals
           nothing, and infinities fail the bounds. The test must come before the cast, which is
           undefined in C for a number out of range. */
        if (d != floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return not_whole(aTHX_ PV_INT64);
        *out = (pv_int64_t)d;
        return 0;
    }
    if (SvPOK(sv)) {
        STRLEN len;
        const char *s = SvPV_nomg(sv, len);
        if (!decimal_text(s, len, 1)) return not_whole(aTHX_ PV_INT64);
        /* strtoll clamps an overflowing number to the nearest limit and tells of it through errno
           alone. It does not clear errno on success, so a stale ERANGE would refuse a good number. */
        errno = 0;
        long long v = strtoll(s, NULL, 10);
        if (errno == ERANGE) return not_whole(aTHX_ PV_INT64);
        *out = v;
        return 0;
    }
    return not_whole(aTHX_ PV_INT64);
}

/* The unsigned counterpart of unpack_int64, with the same order of forms and the same rule that
   *out is written on success alone. Its range is 0 to 2^64 - 1. */
int unpack_uint64(pTHX_ SV *sv, pv_uint64_t *out) {
    if (!sv || !SvOK(sv)) return not_whole(aTHX_ PV_UINT64);
    if (SvIOK(sv)) {
        /* The sign matters just for the signed form; a scalar flagged as unsigned cannot be
           negative. */
        if (!SvIsUV(sv) && SvIVX(sv) < 0) return not_whole(aTHX_ PV_UINT64);
        *out = SvIsUV(sv) ? (pv_uint64_t)SvUVX(sv) : (pv_uint64_t)SvIVX(sv);
        return 0;
    }
    if (SvNOK(sv)) {
        NV d = SvNVX(sv);
        /* 2^64 is excluded, as the largest value is one less. NaN and fractions fail the floor
           test. */
        if (d != floor(d) || d < 0 || d >= 18446744073709551616.0)
            return not_whole(aTHX_ PV_UINT64);
        *out = (pv_uint64_t)d;
        return 0;
    }
    if (SvPOK(sv)) {
        STRLEN len;
        const char *s = SvPV_nomg(sv, len);
        /* A minus sign has to be refused before the call below, since strtoull accepts "-1" and
           returns 18446744073709551615 with no error. */
        if (!decimal_text(s, len, 0)) return not_whole(aTHX_ PV_UINT64);
        errno = 0;
        unsigned long long v = strtoull(s, NULL, 10);
        if (errno == ERANGE) return not_whole(aTHX_ PV_UINT64);
        *out = v;
        return 0;
    }
    return not_whole(aTHX_ PV_UINT64);
}

/* The valid integer when there is one, else Perl's unsigned conversion. */
static UV handle_word(pTHX_ SV *sv) { return SvIOK(sv) ? (UV)SvIV(sv) : SvUV(sv); }

/* Reads six words: two 16-bit halves of the header, then the four id words. Absent or undefined
   elements count as 0, and elements past the sixth are ignored, so there is no failure to report.
   Negative id words are taken modulo 2^32: -1 becomes 0xFFFFFFFF, which undoes the signed form
   written by pack_resource_handle. */
void unpack_resource_handle(pTHX_ AV *av, pv_resource_handle_t *out) {
    pv_uint32_t w[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 6; ++i) {
        SV *e = av_element(aTHX_ av, i);
        if (e && SvOK(e)) w[i] = (pv_uint32_t)handle_word(aTHX_ e);
    }
    /* The first element fills the low half and the second the high half. For example, 0x0102 and
       0x4009 give 0x40090102. The masks keep an oversized first element from spilling into the
       second one's bits. */
    out->header = (w[0] & 0xFFFFu) | ((w[1] & 0xFFFFu) << 16);
    out->id.id1 = w[2];
    out->id.id2 = w[3];
    out->id.id3 = w[4];
    out->id.id4 = w[5];
}

/* Converts one non-array value into the cell at out and returns 0, or 1 after a failure. Pointer
   types get a new block that the cell then owns; release_value_memory with the same type frees it.
   A failure may still leave a block in the cell, so a caller that gives up has to release the cell
   too, and the cell should be zeroed beforehand. */
int unpack_simple_value(pTHX_ pv_data_type_t type, SV *sv, pv_value_t *out) {
    if (type == PV_UNKNOWN) {
        Perl_warn(aTHX_ "unpack_simple_value: Unknown data type %d", (int)type);
        return 1;
    }
    if (type < PV_INT32 || type > PV_SD_PTR) {
        Perl_warn(aTHX_ "unpack_simple_value: Unsupported data type %d", (int)type);
        return 1;
    }
    if (!sv) {
        /* A hole in a sparse array or a missing hash entry. */
        Perl_warn(aTHX_ "unpack_simple_value: no value for data type %d", (int)type);
        return 1;
    }
    switch (type) {
        case PV_INT32:
        case PV_UINT32:
            /* Signed and unsigned share this step because the low 32 bits are the same for both:
               -1 is stored as 0xFFFFFFFF and reads back as -1 through val_int32. Unlike the 64-bit
               types, there is no range check, so 4294967297 is stored as 1. */
            out->val_uint32 = (pv_uint32_t)(UV)SvIV(sv);
            return 0;
        case PV_INT64:
            return unpack_int64(aTHX_ sv, &out->val_int64);
        case PV_UINT64:
            return unpack_uint64(aTHX_ sv, &out->val_uint64);
        case PV_FLOAT32:
            out->val_float32 = (pv_float32_t)SvNV(sv);
            return 0;
        case PV_FLOAT64:
            out->val_float64 = SvNV(sv);
            return 0;
        case PV_CHAR_PTR: {
            STRLEN len;
            const char *s = SvPV(sv, len);
            /* The string ends at its first NUL, if it has one, since a reader of the C string
               would see no further. "ab\0cd" is copied as "ab" in three bytes; owned counts it the
               same way. */
            size_t n = strnlen(s, len);
            char *copy = zalloc(n + 1);
            memcpy(copy, s, n);
            out->ptr_char = copy;
            return 0;
        }
        case PV_BINARY_PTR: {
            HV *hv = hv_of(sv);
            if (!hv) {
                Perl_warn(aTHX_ "unpack_simple_value: value array not correct");
                return 1;
            }
            SV *length = hv_field(aTHX_ hv, "length"), *image = hv_field(aTHX_ hv, "image");
            if (!length || !image) {
                Perl_warn(aTHX_ "unpack_simple_value: binary needs \"length\" and \"image\"");
                return 1;
            }
            IV n = SvIV(length);
            STRLEN have;
            const char *bytes = SvPV(image, have);
            /* The negative test comes first, because a negative n cast to unsigned would be huge.
               The length may be less than the image, and then just that many bytes are copied: 3
               with a 5-byte image takes the first 3. The last test keeps n within the 32-bit
               length field. */
            if (n < 0 || (UV)n > have || (UV)n > UINT32_MAX) {
                Perl_warn(aTHX_ "unpack_simple_value: binary length %" IVdf
                                " beyond its image of %" UVuf " bytes",
                          n, (UV)have);
                return 1;
            }
            pv_binary_t *b = zalloc(BINARY_BYTES((size_t)n));
            b->length = (pv_uint32_t)n;
            memcpy(b->data, bytes, (size_t)n);
            out->ptr_binary = b;
            return 0;
        }
        case PV_RSRC_HANDLE_PTR: {
            pv_resource_handle_t *h = zalloc(sizeof *h);
            /* Stored before the shape of sv is checked, so that the block can be released through
               the cell even when the conversion fails. */
            out->ptr_rsrc_handle = h;
            AV *av = av_of(sv);
            if (!av) {
                Perl_warn(aTHX_ "unpack_simple_value: value array not correct");
                return 1;
            }
            unpack_resource_handle(aTHX_ av, h);
            return 0;
        }
        case PV_SD_PTR: {
            size_t bytes = calc_sd_memory(aTHX_ sv);
            /* calc_sd_memory returns 0 for something that is not an array. The minimum keeps room
               for the element count, so the cell still gets a valid empty structure, and unpack_sd
               then reports the failure. */
            pv_structured_data_t *sd = zalloc(bytes > SD_BYTES(0) ? bytes : SD_BYTES(0));
            out->ptr_sd = sd;
            return unpack_sd(aTHX_ sv, sd);
        }
        default:
            return 1;
    }
}

/* Builds an array block from a Perl array, with one cell per element. If sv is not an array,
   nothing is allocated and out is unchanged; if an element fails, the block stays in out for the
   caller to release. */
int unpack_array_value(pTHX_ pv_data_type_t element_type, SV *sv, pv_value_t *out) {
    AV *av = av_of(sv);
    if (!av) {
        Perl_warn(aTHX_ "unpack_array_value: value array not correct");
        return 1;
    }
    SSize_t n = length_of(aTHX_ av);
    pv_array_t *a = zalloc(ARRAY_BYTES((size_t)n));
    /* Set before the elements are converted, so that a release after a partial failure walks them
       all. Cells that were not filled are zero from the allocation. */
    a->element_count = (pv_uint32_t)n;
    out->ptr_array = a;
    /* Every element is converted; any failure fails the array. */
    int status = 0;
    for (SSize_t i = 0; i < n; ++i)
        status |= unpack_simple_value(aTHX_ element_type, av_element(aTHX_ av, i), &a->elements[i]);
    return status;
}

/* Fills a block the caller has allocated. It must be zeroed and have room for as many elements as
   the Perl array has, which is what calc_sd_memory works out. Each element is a hash with "type"
   and "value". */
int unpack_sd(pTHX_ SV *sv, pv_structured_data_t *sd) {
    AV *av = av_of(sv);
    if (!av) {
        Perl_warn(aTHX_ "unpack_sd: input reference not array");
        return 1;
    }
    SSize_t n = length_of(aTHX_ av);
    sd->element_count = (pv_uint32_t)n;
    int status = 0;
    for (SSize_t i = 0; i < n; ++i) {
        HV *hv = hv_of(av_element(aTHX_ av, i));
        if (!hv) {
            Perl_warn(aTHX_ "unpack_sd: inner reference not hash");
            /* An element that is not a hash ends the conversion at once, while one lacking a field
               is skipped and the rest still converted. Either way the elements left out stay zero
               and own nothing. */
            return 1;
        }
        SV *type = hv_field(aTHX_ hv, "type"), *value = hv_field(aTHX_ hv, "value");
        if (!type || !value) {
            Perl_warn(aTHX_ "unpack_sd: element %d needs \"type\" and \"value\"", (int)i);
            status = 1;
            continue;
        }
        pv_data_type_t t = (pv_data_type_t)SvIV(type);
        status |= unpack_value_t(aTHX_ t, value, &sd->elements[i].value);
        /* The type is recorded even if the conversion failed, because release_sd_memory needs it
           to free what the cell may already hold. */
        sd->elements[i].data_type = t;
    }
    return status;
}

/* Sends a type code to the simple or the array conversion. The array codes follow the simple ones
   in the same order, 11 higher, so subtracting 11 gives the element type: PV_INT32_ARRAY is 13 and
   PV_INT32 is 2. Any change to the numbering must keep this distance. PV_NONE is refused here,
   although pack_value_t accepts it. */
int unpack_value_t(pTHX_ pv_data_type_t type, SV *sv, pv_value_t *out) {
    if (type >= PV_INT32 && type <= PV_SD_PTR) return unpack_simple_value(aTHX_ type, sv, out);
    if (type >= PV_INT32_ARRAY && type <= PV_SD_PTR_ARRAY)
        return unpack_array_value(aTHX_(pv_data_type_t)(type - 11), sv, out);
    Perl_warn(aTHX_ "unpack_value_t: unsupported data type %d", (int)type);
    return 1;
}

static SV *text_of(pTHX_ const char *format, ...) __attribute__((format(printf, 2, 3)));
static SV *text_of(pTHX_ const char *format, ...) {
    /* The longest text made here is that of a 64-bit integer, 20 characters with its sign, so 32
       bytes leave room for the terminator. */
    char buffer[32];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    return newSVpv(buffer, 0);
}

/* Writes a handle as a reference to a six-element array, in the order that unpack_resource_handle
   reads. */
void pack_resource_handle(pTHX_ SV *target, const pv_resource_handle_t *h) {
    AV *av = newAV();
    /* The argument is the highest index, not the count, so this makes room for six elements. */
    av_extend(av, 5);
    av_store(av, 0, newSViv(h->header & 0xFFFFu));
    av_store(av, 1, newSViv(h->header >> 16));
    /* Id words travel as signed 32-bit integers. */
    av_store(av, 2, newSViv((pv_int32_t)h->id.id1));
    av_store(av, 3, newSViv((pv_int32_t)h->id.id2));
    av_store(av, 4, newSViv((pv_int32_t)h->id.id3));
    av_store(av, 5, newSViv((pv_int32_t)h->id.id4));
    set_ref(aTHX_ target, (SV *)av);
}

/* Sets target to a reference to an array of hashes, the form unpack_sd takes. A structure that
   holds another structure, or an array of them, is not packed at all: target becomes undef. sd
   must not be null. */
void pack_sd(pTHX_ SV *target, const pv_structured_data_t *sd) {
    AV *av = newAV();
    for (pv_uint32_t i = 0; i < sd->element_count; ++i) {
        const pv_structured_data_element_t *e = &sd->elements[i];
        if (e->data_type == PV_SD_PTR || e->data_type == PV_SD_PTR_ARRAY) {
            Perl_warn(aTHX_ "pack_sd: SDs cannont contain SDs or SD Arrays");
            /* Dropping the array also frees the hashes stored for the earlier elements. */
            SvREFCNT_dec((SV *)av);
            sv_set_undef(target);
            return;
        }
        HV *hv = newHV();
        (void)hv_stores(hv, "type", newSViv(e->data_type));
        (void)hv_stores(hv, "value", pack_value_t(aTHX_ e->data_type, &e->value));
        /* The array takes over the reference, which in turn holds the one count on the hash. */
        av_store(av, (SSize_t)i, newRV_noinc((SV *)hv));
    }
    set_ref(aTHX_ target, (SV *)av);
}

/* Returns a new scalar that the caller owns, for every type; a null pointer or an unlisted type
   gives undef. The data is copied, so v can be released afterwards. */
SV *pack_simple_value(pTHX_ pv_data_type_t type, const pv_value_t *v) {
    switch (type) {
        case PV_NONE:
            return newSVpvs("pv_none");
        case PV_INT32:
            return newSViv(v->val_int32);
        case PV_UINT32:
            /* Unsigned and 64-bit integers go out as decimal text, so all digits survive whatever
               the width of Perl's own integers. unpack_int64 and unpack_uint64 read such text back
               exactly. */
            return text_of(aTHX_ "%u", v->val_uint32);
        case PV_INT64:
            return text_of(aTHX_ "%lld", (long long)v->val_int64);
        case PV_UINT64:
            return text_of(aTHX_ "%llu", (unsigned long long)v->val_uint64);
        case PV_FLOAT32:
            return newSVnv(v->val_float32);
        case PV_FLOAT64:
            return newSVnv(v->val_float64);
        case PV_CHAR_PTR:
            return v->ptr_char ? newSVpv(v->ptr_char, 0) : newSV(0);
        case PV_BINARY_PTR: {
            const pv_binary_t *b = v->ptr_binary;
            if (!b) return newSV(0);
            HV *hv = newHV();
            (void)hv_stores(hv, "image", newSVpvn((const char *)b->data, b->length));
            (void)hv_stores(hv, "length", newSViv(b->length));
            return newRV_noinc((SV *)hv);
        }
        case PV_RSRC_HANDLE_PTR: {
            SV *sv = newSV(0);
            if (v->ptr_rsrc_handle) pack_resource_handle(aTHX_ sv, v->ptr_rsrc_handle);
            return sv;
        }
        case PV_SD_PTR: {
            SV *sv = newSV(0);
            if (v->ptr_sd) pack_sd(aTHX_ sv, v->ptr_sd);
            return sv;
        }
        default:
            return newSV(0);
    }
}

/* Returns the bare array, not a reference to it, and the caller owns its count. v->ptr_array must
   not be null; pack_value_t tests that before it calls. */
AV *pack_array_value(pTHX_ pv_data_type_t element_type, const pv_value_t *v) {
    AV *av = newAV();
    const pv_array_t *a = v->ptr_array;
    for (pv_uint32_t i = 0; i < a->element_count; ++i)
        av_store(av, (SSize_t)i, pack_simple_value(aTHX_ element_type, &a->elements[i]));
    return av;
}

/* The reverse of unpack_value_t, with the same step of 11 from array to element type. Codes
   outside both ranges give undef without a warning. */
SV *pack_value_t(pTHX_ pv_data_type_t type, const pv_value_t *v) {
    if (type >= PV_NONE && type <= PV_SD_PTR) return pack_simple_value(aTHX_ type, v);
    if (type >= PV_INT32_ARRAY && type <= PV_SD_PTR_ARRAY) {
        if (!v->ptr_array) return newSV(0);
        return newRV_noinc((SV *)pack_array_value(aTHX_(pv_data_type_t)(type - 11), v));
    }
    return newSV(0);
}

/* Bytes of the blocks a value of this type owns beyond its cell; shapes
 * that will not convert count nothing (the conversion warns for them). */
static size_t owned(pTHX_ pv_data_type_t type, SV *sv) {
    if (!sv) return 0;
    switch (type) {
        case PV_CHAR_PTR: {
            STRLEN len;
            const char *s = SvPV(sv, len);
            /* One more for the terminator, to match the copy made in unpack_simple_value. */
            return strnlen(s, len) + 1;
        }
        case PV_BINARY_PTR: {
            HV *hv = hv_of(sv);
            SV *length = hv ? hv_field(aTHX_ hv, "length") : NULL;
            IV n = length ? SvIV(length) : 0;
            /* A negative or absent length counts as zero bytes of data, leaving just the header.
               This is an estimate of size; the length is checked against the image in
               unpack_simple_value. */
            return hv ? BINARY_BYTES(n > 0 ? (size_t)n : 0) : 0;
        }
        case PV_RSRC_HANDLE_PTR:
            return sizeof(pv_resource_handle_t);
        case PV_SD_PTR: {
            AV *av = av_of(sv);
            if (!av) return SD_BYTES(0);
            SSize_t n = length_of(aTHX_ av);
            /* The block itself comes first, then what each element owns beyond its cell. A
               structure with a single string "abc" comes to SD_BYTES(1) + 4; a number adds
               nothing, since it lives in the cell. */
            size_t total = SD_BYTES((size_t)n);
            for (SSize_t i = 0; i < n; ++i) {
                HV *hv = hv_of(av_element(aTHX_ av, i));
                SV *t = hv ? hv_field(aTHX_ hv, "type") : NULL;
                if (t) total += owned(aTHX_(pv_data_type_t) SvIV(t), hv_field(aTHX_ hv, "value"));
            }
            return total;
        }
        default:
            break;
    }
    if (type >= PV_INT32_ARRAY && type <= PV_SD_PTR_ARRAY) {
        AV *av = av_of(sv);
        if (!av) return 0;
        SSize_t n = length_of(aTHX_ av);
        /* Works like the structure above: an array of "ab" and "c" comes to ARRAY_BYTES(2) + 3 +
           2. */
        size_t total = ARRAY_BYTES((size_t)n);
        for (SSize_t i = 0; i < n; ++i)
            total += owned(aTHX_(pv_data_type_t)(type - 11), av_element(aTHX_ av, i));
        return total;
    }
    return 0;
}

/* Gives the size of the structure's own block, without the strings and other blocks its elements
   own. The allocations for unpack_sd use this figure, so it has to count elements the way
   unpack_sd does. An empty array still needs the header, so 0 means that sv is not an array. */
size_t calc_sd_memory(pTHX_ SV *sv) {
    AV *av = av_of(sv);
    if (!av) {
        Perl_warn(aTHX_ "calc_sd_memory: input reference not array");
        return 0;
    }
    return SD_BYTES((size_t)length_of(aTHX_ av));
}

/* A number counts as one cell, while a pointer type counts the blocks it owns but not the cell
   that points to them. */
size_t calc_simple_memory(pTHX_ pv_data_type_t type, SV *sv) {
    if (type >= PV_INT32 && type <= PV_FLOAT64) return sizeof(pv_value_t);
    /* Called for its warning and its zero when sv is not an array; owned would silently count an
       empty structure instead. */
    if (type == PV_SD_PTR && !calc_sd_memory(aTHX_ sv)) return 0;
    return owned(aTHX_ type, sv);
}

size_t calc_array_memory(pTHX_ pv_data_type_t element_type, SV *sv) {
    if (!av_of(sv)) {
        Perl_warn(aTHX_ "calc_memory_reqs: input reference not array");
        return 0;
    }
    /* owned tells arrays by their own code, so the element type is moved back up by 11. */
    return owned(aTHX_(pv_data_type_t)(element_type + 11), sv);
}

size_t calc_memory_reqs(pTHX_ pv_data_type_t type, SV *sv) {
    if (type >= PV_INT32 && type <= PV_SD_PTR) return calc_simple_memory(aTHX_ type, sv);
    if (type >= PV_INT32_ARRAY && type <= PV_SD_PTR_ARRAY)
        return calc_array_memory(aTHX_(pv_data_type_t)(type - 11), sv);
    Perl_warn(aTHX_ "calc_memory_reqs: unsupported data type %d", (int)type);
    return 0;
}

/* Frees what the elements own before the block that lists them. Null is accepted. */
void release_sd_memory(pv_structured_data_t *sd) {
    if (!sd) return;
    for (pv_uint32_t i = 0; i < sd->element_count; ++i)
        release_basic_memory(sd->elements[i].data_type, &sd->elements[i].value);
    Safefree(sd);
}

void release_basic_memory(pv_data_type_t type, pv_value_t *value) {
    release_value_memory(type, value);
}

/* Frees what the cell owns, but not the cell. Structures and arrays are walked through recursion,
   so the type must be the one the value was made with: a wrong type would follow the wrong kind of
   pointer. The pointer is cleared at the end, so releasing the same cell twice does no harm. */
void release_value_memory(pv_data_type_t type, pv_value_t *value) {
    if (!value || !pv_is_pointer_type(type)) return;
    if (type == PV_SD_PTR) {
        release_sd_memory(value->ptr_sd);
    } else if (type >= PV_CHAR_PTR_ARRAY && value->ptr_array) {
        /* Arrays of pointer types own a block per element. */
        pv_array_t *a = value->ptr_array;
        for (pv_uint32_t i = 0; i < a->element_count; ++i)
            release_value_memory((pv_data_type_t)(type - 11), &a->elements[i]);
        Safefree(a);
    } else {
        /* Single blocks, arrays of plain numbers and null array pointers end up here. The pointers
           share the same storage in the cell, so ptr_char stands for whichever one is set, and
           Safefree accepts null. */
        Safefree(value->ptr_char);
    }
    value->ptr_char = NULL;
}

/* Indexed by type code, so the order must follow the numbering of the types. A null entry marks a
   code that display_pv_value_t does not print from this table. */
static const char *const kLabels[PV_DATA_TYPE_COUNT] = {NULL,
                                                        NULL,
                                                        "pv_int32_t",
                                                        "pv_uint32_t",
                                                        "pv_int64_t",
                                                        "pv_uint64_t",
                                                        "pv_float32_t",
                                                        "pv_float64_t",
                                                        "pv_char_ptr_t",
                                                        "pv_binary_ptr",
                                                        "pv_resource_handle_ptr_t",
                                                        "pv_sd_ptr",
                                                        NULL,
                                                        "pv_int32_array",
                                                        "pv_uint32_array",
                                                        "pv_int64_array",
                                                        "pv_uint64_array",
                                                        "pv_float32_array",
                                                        "pv_float64_array",
                                                        "pv_char_ptr_array",
                                                        "pv_binary_ptr_array",
                                                        "pv_rsrc_handle_ptr_array",
                                                        "pv_sd_ptr_array"};

/* The count lines of the arrays differ only in their padding. */
static const char *const kCountLines[PV_DATA_TYPE_COUNT] = {
    [PV_INT32_ARRAY] = "\telement_count:            %d\n",
    [PV_INT64_ARRAY] = "\telement_count:            %d\n",
    [PV_UINT32_ARRAY] = "\telement_count:             %d\n",
    [PV_UINT64_ARRAY] = "\telement_count:             %d\n",
    [PV_SD_PTR_ARRAY] = "\telement_count:             %d\n",
    [PV_FLOAT32_ARRAY] = "\telement_count:              %d\n",
    [PV_FLOAT64_ARRAY] = "\telement_count:              %d\n",
    [PV_CHAR_PTR_ARRAY] = "\telement_count:               %d\n",
    [PV_BINARY_PTR_ARRAY] = "\telement_count:                 %d\n",
    [PV_RSRC_HANDLE_PTR_ARRAY] = "\telement_count:                      %d\n",
};

/* Prints a value to C's standard output and frees nothing. Arrays and structures print a count,
   then each element through a recursive call with its own type line. */
void display_pv_value_t(pv_data_type_t type, pv_value_t value) {
    if (type == PV_NONE) {
        printf("\tdata_type: pv_none\n\tvalue    : pv_none\n");
        return;
    }
    /* The cast turns a negative code into a large number, so a single comparison covers both ends
       before the table is indexed. */
    if ((unsigned)type >= PV_DATA_TYPE_COUNT || !kLabels[type]) {
        printf("display_pv_value_t: data_type %d not supported yet\n", (int)type);
        return;
    }
    printf("\tdata_type: %s %d\n", kLabels[type], (int)type);
    switch (type) {
        case PV_INT32:
            printf("\tvalue    : %d\n", value.val_int32);
            return;
        case PV_UINT32:
            printf("\tvalue    : %u\n", value.val_uint32);
            return;
        case PV_INT64:
            printf("\tvalue    : %lld\n", (long long)value.val_int64);
            return;
        case PV_UINT64:
            printf("\tvalue    : %llu\n", (unsigned long long)value.val_uint64);
            return;
        case PV_FLOAT32:
            printf("\tvalue    : %f\n", value.val_float32);
            return;
        case PV_FLOAT64:
            printf("\tvalue    : %f\n", value.val_float64);
            return;
        case PV_CHAR_PTR:
            printf("\tvalue    : %s\n", value.ptr_char ? value.ptr_char : "(null)");
            return;
        case PV_BINARY_PTR: {
            const pv_binary_t *b = value.ptr_binary;
            pv_uint32_t n = b ? b->length : 0;
            printf("\tlength:    %d\n", (int)n);
            printf("\tvalue   :");
            /* Bytes are widened as signed and printed without padding: 0x0a shows as "a" and 0xff
               as "ffffffff". */
            for (pv_uint32_t i = 0; i < n; ++i)
                printf("\t %0x", (unsigned)(int)(signed char)b->data[i]);
            printf("\n");
            return;
        }
        case PV_RSRC_HANDLE_PTR: {
            pv_resource_handle_t h;
            /* A null handle is printed as six zeros. */
            memset(&h, 0, sizeof h);
            if (value.ptr_rsrc_handle) h = *value.ptr_rsrc_handle;
            printf("\tvalue    : 0x%4.4x 0x%4.4x 0x%8.8x 0x%8.8x 0x%8.8x 0x%8.8x\n",
                   h.header & 0xFFFFu, h.header >> 16, h.id.id1, h.id.id2, h.id.id3, h.id.id4);
            return;
        }
        case PV_SD_PTR: {
            const pv_structured_data_t *sd = value.ptr_sd;
            pv_uint32_t n = sd ? sd->element_count : 0;
            printf("\telement_count:       %d\n", (int)n);
            for (pv_uint32_t i = 0; i < n; ++i)
                display_pv_value_t(sd->elements[i].data_type, sd->elements[i].value);
            return;
        }
        default: {
            const pv_array_t *a = value.ptr_array;
            pv_uint32_t n = a ? a->element_count : 0;
            /* Just the array codes get this far: the simple ones have their own cases and codes
               without a label were turned away above. Each of the ten array codes has a format in
               kCountLines, so a new array type needs an entry there too. */
            printf(kCountLines[type], (int)n);
            for (pv_uint32_t i = 0; i < n; ++i)
                display_pv_value_t((pv_data_type_t)(type - 11), a->elements[i]);
            return;
        }
    }
}

value_t *XS_unpack_value_tPtr(pTHX_ SV *sv) {
    PERL_UNUSED_ARG(sv);
    Perl_warn(aTHX_ "XS_unpack_value_tPtr: INPUT function not implemented");
    return NULL;
}

void XS_pack_value_tPtr(pTHX_ SV *target, const value_t *v) {
    if (!v || !v->value) {
        sv_set_undef(target);
        return;
    }
    SV *sv = pack_value_t(aTHX_ v->data_type, v->value);
    /* Copies the scalar into target, after which the temporary is dropped. If it is a reference,
       target then holds the remaining count on the data. */
    sv_setsv(target, sv);
    SvREFCNT_dec(sv);
}

void XS_release_value_tPtr(value_t *v) {
    if (!v) return;
    /* The contents go first, as they are reached through the cell, then the cell, which is a block
       of its own here, then the struct. */
    release_value_memory(v->data_type, v->value);
    Safefree(v->value);
    Safefree(v);
}

/* Builds an element from a hash with "type" and "value". Null is returned if the hash or an
   integer type is lacking. A value that fails still returns the element with *status at 1, so the
   caller must look at both and release the element in either case. */
data_element_t *unpack_data_element(pTHX_ SV *sv, int *status) {
    /* Failure is assumed from the start, which covers the early returns below. */
    if (status) *status = 1;
    HV *hv = hv_of(sv);
    if (!hv) return NULL;
    SV *type = hv_field(aTHX_ hv, "type");
    /* The type must already be an integer; the text "8" is refused. */
    if (!type || !SvIOK(type)) {
        Perl_warn(aTHX_ "XS_unpack_data_element_tPtr: data_type not an INT");
        return NULL;
    }
    data_element_t *de = zalloc(sizeof *de);
    de->data_type = (pv_data_type_t)SvIV(type);
    /* The pointer refers into the same block, so copying the struct elsewhere would leave it
       pointing at the old cell. It must not be freed by itself. */
    de->value = &de->cell;
    SV *value = hv_field(aTHX_ hv, "value");
    int st = 1;
    if (!value)
        Perl_warn(aTHX_ "XS_unpack_data_element_tPtr: value required");
    else
        st = unpack_value_t(aTHX_ de->data_type, value, &de->cell);
    if (status) *status = st;
    return de;
}

/* Drops the status, so a value that failed shows up through the warnings alone. */
data_element_t *XS_unpack_data_element_tPtr(pTHX_ SV *sv) {
    return unpack_data_element(aTHX_ sv, NULL);
}

void XS_pack_data_element_tPtr(pTHX_ SV *target, const data_element_t *de) {
    HV *hv = newHV();
    (void)hv_stores(hv, "value", pack_value_t(aTHX_ de->data_type, &de->cell));
    if (!hv_stores(hv, "type", newSViv(de->data_type)))
        Perl_warn(aTHX_ "XS_pack_data_element_tPtr: unable to store data type");
    set_ref(aTHX_ target, (SV *)hv);
}

/* Unlike XS_release_value_tPtr, there is no separate cell to free, as it is part of the element. */
void XS_release_data_element_tPtr(data_element_t *de) {
    if (!de) return;
    release_value_memory(de->data_type, &de->cell);
    Safefree(de);
}

resource_handle_array_t *XS_unpack_resource_handle_array_tPtr(pTHX_ SV *sv) {
    AV *av = av_of(sv);
    if (!av) return NULL;
    SSize_t n = length_of(aTHX_ av);
    /* The handles follow the header in the same block, so one Safefree releases everything,
       including on the error path below. */
    resource_handle_array_t *a = zalloc(sizeof *a + (size_t)n * sizeof(pv_resource_handle_t));
    a->count = (pv_uint32_t)n;
    a->handles = (pv_resource_handle_t *)(a + 1);
    for (SSize_t i = 0; i < n; ++i) {
        AV *h = av_of(av_element(aTHX_ av, i));
        if (!h) {
            Perl_warn(aTHX_ "XS_unpack_resource_handle_array_tPtr: rv was not an AV ref");
            Safefree(a);
            return NULL;
        }
        unpack_resource_handle(aTHX_ h, &a->handles[i]);
    }
    return a;
}

void XS_pack_resource_handle_array_tPtr(pTHX_ SV *target, const resource_handle_array_t *a) {
    AV *av = newAV();
    /* A null a gives a reference to an empty array, not undef. */
    for (pv_uint32_t i = 0; a && i < a->count; ++i) {
        SV *h = newSV(0);
        pack_resource_handle(aTHX_ h, &a->handles[i]);
        if (!av_store(av, (SSize_t)i, h)) {
            Perl_warn(aTHX_ "XS_pack_resource_handle_array_tPtr: failed to store header");
            /* A failed store does not take over the scalar, so its count has to be dropped here. */
            SvREFCNT_dec(h);
        }
    }
    set_ref(aTHX_ target, (SV *)av);
}

void XS_release_resource_handle_array_tPtr(resource_handle_array_t *a) { Safefree(a); }

/* Returns the handle by value. Input that is not an array gives a warning and an all-zero handle,
   which looks the same as one made from six zeros. */
pv_resource_handle_t XS_unpack_resource_handle_t(pTHX_ SV *sv) {
    pv_resource_handle_t h;
    memset(&h, 0, sizeof h);
    AV *av = av_of(sv);
    if (av)
        unpack_resource_handle(aTHX_ av, &h);
    else
        Perl_warn(aTHX_ "XS_unpack_resource_handle_t: rv was not an AV ref");
    return h;
}

void XS_pack_resource_handle_t(pTHX_ SV *target, pv_resource_handle_t handle) {
    pack_resource_handle(aTHX_ target, &handle);
}

void XS_release_resource_handle_t(pv_resource_handle_t handle) { PERL_UNUSED_ARG(handle); }

/* Here input that is not an array gives null, so the caller can tell it from a zero handle. The
   result is a single block, freed by XS_release_resource_handle_tPtr. */
pv_resource_handle_t *XS_unpack_resource_handle_tPtr(pTHX_ SV *sv) {
    AV *av = av_of(sv);
    if (!av) {
        Perl_warn(aTHX_ "XS_unpack_resource_handle_tPtr: rv was not an AV ref");
        return NULL;
    }
    pv_resource_handle_t *h = zalloc(sizeof *h);
    unpack_resource_handle(aTHX_ av, h);
    return h;
}

void XS_pack_resource_handle_tPtr(pTHX_ SV *target, const pv_resource_handle_t *handle) {
    if (handle)
        pack_resource_handle(aTHX_ target, handle);
    else
        sv_set_undef(target);
}

void XS_release_resource_handle_tPtr(pv_resource_handle_t *handle) { Safefree(handle); }

resource_id_ext_t XS_unpack_resource_id_ext_t(pTHX_ SV *sv) {
    pv_uint32_t w[4] = {0, 0, 0, 0};
    AV *av = av_of(sv);
    if (!av) {
        Perl_warn(aTHX_ "XS_unpack_resource_id_ext_t: rv was not an AV ref");
    } else {
        for (int i = 0; i < 4; ++i) {
            SV *e = av_element(aTHX_ av, i);
            /* Elements must hold integers; text and undef leave the word at 0, whereas
               unpack_resource_handle also converts text. */
            if (e && SvIOK(e)) w[i] = (pv_uint32_t)(UV)SvIV(e);
        }
    }
    resource_id_ext_t id = {w[0], w[1], w[2], w[3]};
    return id;
}

void XS_pack_resource_id_ext_t(pTHX_ SV *target, resource_id_ext_t id) {
    static const char *const kFailed[4] = {"XS_pack_resource_id_ext_t: failed to store id1",
                                           "XS_pack_resource_id_ext_t: failed to store id2",
                                           "XS_pack_resource_id_ext_t: failed to store id3",
                                           "XS_pack_resource_id_ext_t: failed to store id4"};
    pv_uint32_t w[4] = {id.id1, id.id2, id.id3, id.id4};
    AV *av = newAV();
    for (int i = 0; i < 4; ++i) {
        /* These words go out unsigned, so 0xFFFFFFFF becomes 4294967295, where
           pack_resource_handle would give -1. */
        SV *e = newSVuv(w[i]);
        if (!av_store(av, i, e)) {
            Perl_warn(aTHX_ "%s", kFailed[i]);
            SvREFCNT_dec(e);
        }
    }
    set_ref(aTHX_ target, (SV *)av);
}

void XS_release_resource_id_ext_t(resource_id_ext_t id) { PERL_UNUSED_ARG(id); }

/* Copies an array of strings into a null-terminated list. An empty array returns null just as a
   non-array does; *bad tells them apart, being 0 for the first and 1 for the second. Otherwise
   *bad is the number of elements that were not strings. Both counters may be null. */
pv_char_t **unpack_string_list(pTHX_ SV *sv, pv_uint32_t *count, pv_uint32_t *bad) {
    if (count) *count = 0;
    if (bad) *bad = 0;
    AV *av = av_of(sv);
    if (!av) {
        Perl_warn(aTHX_ "XS_unpack_char_ptr_tPtr: rv was not an AV ref");
        if (bad) *bad = 1;
        return NULL;
    }
    SSize_t n = length_of(aTHX_ av);
    if (n == 0) return NULL;
    /* The extra slot is the terminator, already null. */
    pv_char_t **list = zalloc(((size_t)n + 1) * sizeof *list);
    for (SSize_t i = 0; i < n; ++i) {
        SV *e = av_element(aTHX_ av, i);
        if (e && SvPOK(e)) {
            STRLEN len;
            const char *s = SvPV(e, len);
            size_t k = strnlen(s, len);
            list[i] = zalloc(k + 1);
            memcpy(list[i], s, k);
        } else {
            /* The slot stays null, so later entries lie beyond a gap. The count, not the
               terminator, then gives the extent of the list. Plain numbers are refused as well. */
            Perl_warn(aTHX_ "XS_unpack_char_ptr_tPtr: array elem %d was not a string.", (int)i);
            if (bad) ++*bad;
        }
    }
    if (count) *count = (pv_uint32_t)n;
    return list;
}

pv_char_t **XS_unpack_char_ptr_tPtr(pTHX_ SV *sv) {
    return unpack_string_list(aTHX_ sv, NULL, NULL);
}

void XS_pack_char_ptr_tPtr(pTHX_ SV *target, pv_char_t *const *list) {
    AV *av = newAV();
    for (SSize_t i = 0; list && list[i]; ++i) av_store(av, i, newSVpv(list[i], 0));
    set_ref(aTHX_ target, (SV *)av);
}

void XS_release_char_ptr_tPtr(pv_char_t **list) {
    if (!list) return;
    for (size_t i = 0; list[i]; ++i) Safefree(list[i]);
    Safefree(list);
}

/* Converts all structures or none: the first bad one releases those already made and returns null.
   The pointers follow the header in one block, while each structure has its own. */
structured_data_array_t *XS_unpack_structured_data_array_tPtr(pTHX_ SV *sv) {
    AV *av = av_of(sv);
    if (!av) {
        Perl_warn(aTHX_ "XS_unpack_structured_data_array_tPtr: must be pointer to AV");
        return NULL;
    }
    SSize_t n = length_of(aTHX_ av);
    structured_data_array_t *a = zalloc(sizeof *a + (size_t)n * sizeof(pv_structured_data_t *));
    a->sds = (pv_structured_data_t **)(a + 1);
    for (SSize_t i = 0; i < n; ++i) {
        SV *e = av_element(aTHX_ av, i);
        if (!av_of(e)) {
            Perl_warn(aTHX_ "XS_unpack_structured_data_array_tPtr: rv was not an AV ref");
            XS_release_structured_data_array_tPtr(a);
            return NULL;
        }
        a->sds[i] = zalloc(calc_sd_memory(aTHX_ e));
        /* Raised before the conversion, so that the release below also covers the structure that
           has just failed, but not the slots beyond it. */
        a->count = (pv_uint32_t)i + 1;
        if (unpack_sd(aTHX_ e, a->sds[i])) {
            XS_release_structured_data_array_tPtr(a);
            return NULL;
        }
    }
    return a;
}

void XS_pack_structured_data_array_tPtr(pTHX_ SV *target, const structured_data_array_t *a) {
    AV *av = newAV();
    /* The entries must not be null, since pack_sd reads them directly. A structure it cannot pack
       leaves undef at its place, and the rest keep their positions. */
    for (pv_uint32_t i = 0; a && i < a->count; ++i) {
        SV *e = newSV(0);
        pack_sd(aTHX_ e, a->sds[i]);
        if (!av_store(av, (SSize_t)i, e)) {
            Perl_warn(aTHX_
                      "XS_pack_structured_data_array_tPtr: failed to store SD in array of SDs");
            SvREFCNT_dec(e);
        }
    }
    set_ref(aTHX_ target, (SV *)av);
}

void XS_release_structured_data_array_tPtr(structured_data_array_t *a) {
    if (!a) return;
    for (pv_uint32_t i = 0; i < a->count; ++i) release_sd_memory(a->sds[i]);
    Safefree(a);
}

/* Returns a structure even when the conversion fails, perhaps empty or partly filled, so the
   caller has a block to release in each case. Failures show through warnings. */
pv_structured_data_t *XS_unpack_structured_data_tPtr(pTHX_ SV *sv) {
    size_t bytes = calc_sd_memory(aTHX_ sv);
    pv_structured_data_t *sd = zalloc(bytes > SD_BYTES(0) ? bytes : SD_BYTES(0));
    (void)unpack_sd(aTHX_ sv, sd);
    return sd;
}

void XS_pack_structured_data_tPtr(pTHX_ SV *target, const pv_structured_data_t *sd) {
    SV *inner = newSV(0);
    if (sd) pack_sd(aTHX_ inner, sd);
    /* Target refers to a scalar that holds the array reference, one level deeper than pack_sd
       alone gives. A null sd yields a reference to undef. */
    set_ref(aTHX_ target, inner);
}

void XS_release_structured_data_tPtr(pv_structured_data_t *sd) { release_sd_memory(sd); }

/* Releases a list by its count, as given by unpack_string_list, so null entries in the middle do
   not end the walk. */
void release_string_list(pv_char_t **list, pv_uint32_t count) {
    if (!list) return;
    for (pv_uint32_t i = 0; i < count; ++i) Safefree(list[i]);
    Safefree(list);
}
