// Arbitrary bytes through the parsers of protocol messages, as a receiver
// meets them, each at its exact size on the heap so that the sanitizer sees
// any access past its end. The low three bits of the first byte choose what
// the rest is; the five above are flags (f below, bit 0 = bit 3 of the byte):
//   0  a command group through the byte-order converters: f0 takes the
//      length word as given (else it is the input's size), f1 converts the
//      header with one offset and the rest through the offset table;
//   1  a single response or event, likewise (f0 as for 0);
//   2  a protocol value (data type word, slot, then its data area), built
//      into client values in the message and packed, back into protocol form
//      and freed; f1 sets the in-structured-data flag;
//   3  a run of value records (count byte, then 16-byte records of data type
//      word, spare word and slot, then the data area) through the record
//      calls: f1 in structured data, f3 one data type for all, f4 in place;
//   4  structured data (slot, then data area), in the message or packed (f3);
//   5  a locale information block, looked up with f bytes fewer available.
// In 2 to 4 f0 and f2 choose the client code set: none, ISO-8859-1 with
// extended escapes, ISO-8859-1, or EUC-JP (two bytes a character and more).
//
// What converts must be sound: after a conversion reports success every
// item's length and code word are back in this machine's order and inside
// the message, its attribute records lie inside it (their values are then
// read in the message), and a start-session's locale block lies inside its
// command; client values built from protocol values go back into protocol
// form and come out equal.
#include <langinfo.h>
#include <locale.h>
#include <pv/cu_iconv.h>
#include <pv/pmsg.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "samples.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void unsound(const char *what) {
    std::fprintf(stderr, "pmsg_fuzz: %s\n", what);
    std::abort();
}

std::uint32_t word(const std::uint8_t *p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// --- messages ---

// Every string a lookup finds lies, with its NUL, in the bytes available.
void lookups(const std::uint8_t *block, std::uint32_t available) {
    const auto *head = reinterpret_cast<const pv_pmsg_locale_info_t *>(block);
    const std::uint8_t *end = block + available;
    auto inside = [&](const char *s) {
        const auto *p = reinterpret_cast<const std::uint8_t *>(s);
        if (p < block + sizeof(pv_pmsg_locale_info_t) || p >= end ||
            std::memchr(p, 0, static_cast<std::size_t>(end - p)) == nullptr)
            unsound("a locale string outside its block");
    };
    for (int c : {LC_COLLATE, LC_CTYPE, LC_MESSAGES, LC_MONETARY, LC_NUMERIC, LC_TIME}) {
        const char *s = nullptr;
        if (pv_pmsg_get_locale_1(head, available, c, &s) == 0) inside(s);
    }
    const char *s = nullptr;
    if (pv_pmsg_get_langinfo_1(head, available, RADIXCHAR, &s) == 0) inside(s);
}

// The attribute records of a converted item (of the kinds that carry them
// at a fixed place) lie inside it, and their values are read as the daemon
// and the client library read them, in the message.
void attributes(std::uint8_t *item, std::uint32_t len, std::uint32_t code, bool response) {
    struct Kind {
        std::uint32_t first, last;  // codes
        bool response;
        std::uint32_t count_at, records_at;
    } kinds[] = {{6, 7, true, 100, 104},
                 {10, 15, true, 84, 88},
                 {26, 26, false, 44, 48},
                 {30, 32, false, 52, 56}};
    for (const Kind &k : kinds) {
        if (code < k.first || code > k.last || response != k.response) continue;
        std::uint32_t n = word(item + k.count_at);
        if (k.records_at + 24 * std::uint64_t{n} > len)
            unsound("attribute records outside the item");
        std::uint32_t area = word(item + 20);
        if (n == 0 || area > len) return;
        std::uint8_t *rec = item + k.records_at;
        pv_uint32_t done = 0, freed = 0;
        pv_pmsg_build_conv_client_values_1(nullptr, 0, PV_UNKNOWN, n, rec, 24, 16, rec, 24, 16, 8,
                                           item + area, len - area, &done);
        pv_pmsg_free_client_values_1(0, PV_UNKNOWN, done, rec, 24, 16, 8, item + area, len - area,
                                     &freed);
        return;
    }
}

// A converted item: its length and code word in this machine's order, the
// item inside the message, and a start session's locale block inside it.
void check_item(std::uint8_t *msg, std::uint32_t msg_len, std::uint32_t off, bool response) {
    if (off > msg_len || msg_len - off < 28) unsound("an item outside the message");
    std::uint8_t *item = msg + off;
    std::uint32_t len = word(item), code_word = word(item + 4);
    if (len < (response ? 56u : 28u) || len > msg_len - off) unsound("an item's length word");
    std::uint32_t code = code_word & 0x03FFFFFFu;
    if (code >= PV_PMSG_HUBCP_CMD_CODES) unsound("an item's code word");
    const pv_cmd_cnv_entry_t &e = pv_cmd_cnv_funcs[code];
    if (e.code_word != code_word || (response ? e.rsp_cnv_fn : e.cmd_cnv_fn) == nullptr)
        unsound("an item's code word");
    attributes(item, len, code, response);
    if (response || code != 1) return;
    std::uint32_t loc = word(item + 32);
    if (loc > len || len - loc < sizeof(pv_pmsg_locale_info_t)) unsound("a locale block offset");
    std::uint32_t block_len = word(item + loc);
    if (block_len < sizeof(pv_pmsg_locale_info_t) || block_len > len - loc)
        unsound("a locale block length");
    lookups(item + loc, len - loc);
}

void commands(const std::uint8_t *data, std::size_t size, unsigned f) {
    bool as_given = f & 1, by_table = f & 2;
    if (size < sizeof(pv_pmsg_header_t) || size > 0xFFFFFFFFu) return;
    pv_pmsg_header_t head;
    std::memcpy(&head, data, sizeof head);
    int required = 0;
    if (pv_pmsg_cnv_required_1(&head, &required) != 0) return;
    // The receiver has read as many bytes as the length says; convert
    // whatever the order bits claim, to reach the converters with every
    // input.
    std::uint32_t len = as_given ? head.pv_pmsg_length : static_cast<std::uint32_t>(size);
    if (len < sizeof head || len > size) return;
    Bytes msg(data, data + len);
    std::memcpy(msg.data(), &len, 4);
    int rc;
    if (by_table) {
        // The header with its first offset, then the others once read.
        rc = pv_pmsg_convert_hubcp_hdr_1(msg.data(), 1);
        if (rc != 0) return;
        auto count = static_cast<std::int32_t>(word(msg.data() + 24));
        if (count > 1) {
            if (28 + 4 * static_cast<std::uint64_t>(count) > len) return;  // refused by the reader
            pv_pmsg_convert_hubcp_offsets_1(reinterpret_cast<pv_pmsg_off_t *>(msg.data() + 32),
                                            count - 1);
        }
    } else {
        rc = pv_pmsg_convert_hubcp_hdr_1(msg.data(), 0);
        if (rc != 0) return;
    }
    if (pv_pmsg_convert_hubcp_commands_1(msg.data()) != 0) return;
    auto n = static_cast<std::int32_t>(word(msg.data() + 24));
    if (n <= 0) return;
    std::uint64_t end = 28 + 4 * static_cast<std::uint64_t>(n);
    if (end > len) unsound("an offset table outside the message");
    for (std::int32_t i = 0; i < n; ++i) {
        std::uint32_t off = word(msg.data() + 28 + 4 * static_cast<std::size_t>(i));
        if (off < end) unsound("overlapping items");
        check_item(msg.data(), len, off, false);
        end = std::uint64_t{off} + word(msg.data() + off);
    }
}

void response(const std::uint8_t *data, std::size_t size, unsigned f) {
    if (size < 4) return;
    // The reader has checked the response's length word against what it
    // read: as given, exactly that many bytes (and at least the word).
    std::uint32_t len = __builtin_bswap32(word(data));
    if (len > size) return;
    Bytes rsp(data, data + (f & 1 ? (len < 4 ? 4 : len) : size));
    if (pv_pmsg_convert_hubcp_response_1(rsp.data()) != 0) return;
    check_item(rsp.data(), static_cast<std::uint32_t>(rsp.size()), 0, true);
}

// --- values ---

// The client code sets: none, ISO-8859-1 with extended escapes, ISO-8859-1
// and EUC-JP without them (whose round trips must be exact).
cu_iconv_t *converter(int set, bool to_client) {
    static cu_iconv_t *open[4][2];
    static bool tried[4][2];
    if (set == 0) return nullptr;
    if (!tried[set][to_client]) {
        tried[set][to_client] = true;
        const char *name = set == 3 ? "EUC-JP" : "ISO-8859-1";
        pv_uint32_t flags =
            (to_client ? CU_ICONV_TO_CLIENT : 0) | (set == 1 ? 0 : CU_ICONV_NO_EXT_ESCAPES);
        if (cu_iconv_open_1(name, flags, &open[set][to_client]) != 0)
            open[set][to_client] = nullptr;
    }
    return open[set][to_client];
}

int code_set(unsigned f) { return (f & 1) | ((f >> 1) & 2); }

bool valid_value_type(std::uint32_t t) { return t <= PV_SD_PTR_ARRAY; }

using pmsg_test::same;

bool same_sd(pv_structured_data_t *a, pv_structured_data_t *b) {
    pv_value_t x, y;
    x.ptr_sd = a;
    y.ptr_sd = b;
    return same(PV_SD_PTR, x, y);
}

bool pointer(pv_data_type_t t) { return t >= PV_CHAR_PTR && t <= PV_SD_PTR_ARRAY; }

// Whether client values went back into protocol form. Only a string may
// fail there, and only in a client code set: text that reads as an extended
// escape is refused on the way to UTF-8 when they are off (code 9).
bool rebuilt(int rc, int set, const char *what) {
    if (rc == 0) return true;
    if (rc == 9 && set != 0) return false;
    unsound(what);
}

// A client value built from protocol form goes back into it (client to
// protocol) and, packed, comes out equal.
void round_trip(int set, int in_sd, pv_data_type_t t, const pv_value_t &c1) {
    cu_iconv_t *to_protocol = converter(set, false), *to_client = converter(set, true);
    if (set != 0 && (to_protocol == nullptr || to_client == nullptr)) return;
    pv_uint16_t mult = to_protocol != nullptr ? to_protocol->cui_maximum_multiplier : 1;
    pv_pmsg_len_t size = 0;
    if (pv_pmsg_size_conv_protocol_value_1(mult, in_sd, t, &c1, &size) != 0)
        unsound("a client value built from protocol form cannot be sized");
    Bytes area(size);
    pv_pmsg_value_t p2;
    pv_pmsg_off_t off = 0;
    if (!rebuilt(pv_pmsg_build_conv_protocol_value_1(to_protocol, in_sd, t, &c1, &p2, area.data(),
                                                     size, &off),
                 set, "a client value built from protocol form cannot be rebuilt"))
        return;
    pv_value_t c2;
    if (pv_pmsg_build_conv_packed_client_value_1(to_client, in_sd, t, &c2, &p2, area.data(),
                                                 size) != 0)
        unsound("a rebuilt protocol value cannot be read back");
    // With extended escapes a text that looks like an escape does not come
    // back as it was written.
    if (set != 1 && !same(t, c1, c2)) unsound("a value changed in its round trip");
    if (pointer(t)) std::free(c2.ptr_char);
}

void value(const std::uint8_t *data, std::size_t size, unsigned f) {
    if (size < 12 || size > 0xFFFFFFFFu) return;
    std::uint32_t type = word(data);
    if (!valid_value_type(type)) return;  // a pv_data_type_t holds no more
    auto t = static_cast<pv_data_type_t>(type);
    int in_sd = (f >> 1) & 1, set = code_set(f);
    cu_iconv_t *cvt = converter(set, true);
    pv_pmsg_value_t slot;
    std::memcpy(&slot, data + 4, 8);
    Bytes area(data + 12, data + size);
    auto area_len = static_cast<pv_pmsg_len_t>(area.size());

    pv_value_t packed;
    if (pv_pmsg_build_conv_packed_client_value_1(cvt, in_sd, t, &packed, &slot, area.data(),
                                                 area_len) == 0) {
        round_trip(set, in_sd, t, packed);
        if (pointer(t)) std::free(packed.ptr_char);
    }

    // In the message: the slot becomes the value.
    auto *v = reinterpret_cast<pv_value_t *>(&slot);
    if (pv_pmsg_build_conv_client_value_1(cvt, in_sd, t, v, &slot, area.data(), area_len) == 0) {
        round_trip(set, in_sd, t, *v);
        pv_pmsg_free_client_value_1(in_sd, t, v, area.data(), area_len);
    }
}

// Value records: data type word, spare word, slot.
constexpr std::size_t kRecord = 16, kTypeAt = 0, kValueAt = 8;

pv_data_type_t record_type(const Bytes &recs, std::size_t i, pv_data_type_t fixed) {
    if (fixed != 0) return fixed;
    return static_cast<pv_data_type_t>(word(recs.data() + i * kRecord + kTypeAt));
}

pv_value_t record_value(const Bytes &recs, std::size_t i) {
    pv_value_t v;
    std::memcpy(&v, recs.data() + i * kRecord + kValueAt, sizeof v);
    return v;
}

void records(const std::uint8_t *data, std::size_t size, unsigned f) {
    if (size < 1) return;
    std::size_t n = data[0] % 9;
    if (size < 1 + n * kRecord || size > 0xFFFFFFFFu) return;
    int in_sd = (f >> 1) & 1, set = code_set(f);
    Bytes in(data + 1, data + 1 + n * kRecord);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t t = word(in.data() + i * kRecord + kTypeAt) & 31;  // an enumerator's room
        std::memcpy(in.data() + i * kRecord + kTypeAt, &t, 4);
    }
    pv_data_type_t fixed = PV_UNKNOWN;
    if ((f & 8) && n > 0) fixed = record_type(in, 0, PV_UNKNOWN);
    Bytes area(data + 1 + n * kRecord, data + size);
    auto area_len = static_cast<pv_pmsg_len_t>(area.size());
    auto count = static_cast<pv_uint32_t>(n);

    // The output records carry the data types that the build reads there.
    Bytes out = in;
    bool in_place = f & 16;
    pv_uint32_t done = 0;
    cu_iconv_t *cvt = converter(set, true);
    const std::uint8_t *from = in_place ? out.data() : in.data();
    pv_pmsg_build_conv_client_values_1(cvt, in_sd, fixed, count, out.data(), kRecord, kValueAt,
                                       from, kRecord, kValueAt, kTypeAt, area.data(), area_len,
                                       &done);

    cu_iconv_t *to_protocol = converter(set, false), *to_client = cvt;
    if (done > 0 && (set == 0 || (to_protocol != nullptr && to_client != nullptr))) {
        // Client to protocol: what was built is sized and written again.
        pv_uint16_t mult = to_protocol != nullptr ? to_protocol->cui_maximum_multiplier : 1;
        pv_pmsg_len_t total = 0;
        pv_uint32_t sized = 0, built = 0, read = 0, freed = 0;
        if (pv_pmsg_size_conv_protocol_values_1(mult, in_sd, fixed, done, out.data(), kRecord,
                                                kValueAt, kTypeAt, &total, &sized) != 0)
            unsound("client records built from protocol form cannot be sized");
        Bytes p2(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(done * kRecord));
        Bytes area2(total);
        pv_pmsg_off_t off = 0;
        bool again =
            rebuilt(pv_pmsg_build_conv_protocol_values_1(
                        to_protocol, in_sd, fixed, done, out.data(), kRecord, kValueAt, kTypeAt,
                        p2.data(), kRecord, kValueAt, area2.data(), total, &off, &built),
                    set, "client records built from protocol form cannot be rebuilt");
        if (!again) {
            pv_uint32_t freed = 0;
            pv_pmsg_free_client_values_1(in_sd, fixed, done, out.data(), kRecord, kValueAt, kTypeAt,
                                         area.data(), area_len, &freed);
            return;
        }
        Bytes c2 = p2;
        if (pv_pmsg_build_conv_client_values_1(to_client, in_sd, fixed, done, c2.data(), kRecord,
                                               kValueAt, p2.data(), kRecord, kValueAt, kTypeAt,
                                               area2.data(), total, &read) != 0)
            unsound("rebuilt protocol records cannot be read back");
        for (std::size_t i = 0; set != 1 && i < done; ++i)
            if (!same(record_type(out, i, fixed), record_value(out, i), record_value(c2, i)))
                unsound("a record changed in its round trip");
        pv_pmsg_free_client_values_1(in_sd, fixed, read, c2.data(), kRecord, kValueAt, kTypeAt,
                                     area2.data(), total, &freed);
    }
    pv_uint32_t freed = 0;
    pv_pmsg_free_client_values_1(in_sd, fixed, done, out.data(), kRecord, kValueAt, kTypeAt,
                                 area.data(), area_len, &freed);
}

void structured(const std::uint8_t *data, std::size_t size, unsigned f) {
    if (size < 8 || size > 0xFFFFFFFFu) return;
    int set = code_set(f);
    bool packed = f & 8;
    pv_pmsg_value_t slot;
    std::memcpy(&slot, data, 8);
    Bytes area(data + 8, data + size);
    auto area_len = static_cast<pv_pmsg_len_t>(area.size());
    cu_iconv_t *cvt = converter(set, true);
    pv_structured_data_t *sd = nullptr;
    int rc = packed ? pv_pmsg_build_conv_packed_client_sd_1(cvt, &sd, &slot, area.data(), area_len)
                    : pv_pmsg_build_conv_client_sd_1(cvt, &sd, &slot, area.data(), area_len);
    if (rc != 0 || sd == nullptr) return;

    cu_iconv_t *to_protocol = converter(set, false);
    if (set == 0 || (to_protocol != nullptr && cvt != nullptr)) {
        pv_uint16_t mult = to_protocol != nullptr ? to_protocol->cui_maximum_multiplier : 1;
        pv_pmsg_len_t size2 = 0;
        if (pv_pmsg_size_conv_protocol_sd_1(mult, sd, &size2) != 0)
            unsound("structured data built from protocol form cannot be sized");
        Bytes area2(size2);
        pv_pmsg_value_t p2;
        pv_pmsg_off_t off = 0;
        if (rebuilt(
                pv_pmsg_build_conv_protocol_sd_1(to_protocol, sd, &p2, area2.data(), size2, &off),
                set, "structured data built from protocol form cannot be rebuilt")) {
            pv_structured_data_t *sd2 = nullptr;
            if (pv_pmsg_build_conv_packed_client_sd_1(cvt, &sd2, &p2, area2.data(), size2) != 0)
                unsound("rebuilt structured data cannot be read back");
            if (set != 1 && !same_sd(sd, sd2)) unsound("structured data changed in its round trip");
            std::free(sd2);
        }
    }
    if (packed)
        std::free(sd);
    else
        pv_pmsg_free_client_sd_1(&sd, area.data(), area_len);
}

void locale_block(const std::uint8_t *data, std::size_t size, unsigned f) {
    if (size > 0xFFFFFFFFu) return;
    Bytes block(data, data + size);
    std::size_t fewer = f < size ? f : size;
    lookups(block.data(), static_cast<std::uint32_t>(size - fewer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    unsigned f = data[0] >> 3;
    const std::uint8_t *rest = data + 1;
    std::size_t n = size - 1;
    switch (data[0] & 7) {
        case 0:
            commands(rest, n, f);
            break;
        case 1:
            response(rest, n, f);
            break;
        case 2:
            value(rest, n, f);
            break;
        case 3:
            records(rest, n, f);
            break;
        case 4:
            structured(rest, n, f);
            break;
        case 5:
            locale_block(rest, n, f);
            break;
        default:
            break;
    }
    return 0;
}
