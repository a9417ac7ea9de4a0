// Failure identifiers: base-64 digits, generation and decoding, and the node
// address taken from the network adapters.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <pv/ffdc_eid.h>
#include <pv/ffdc_util.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "seams.h"
#include "util_internal.h"

namespace pv::ffdc {
namespace {

// A character's position here is its digit value, so "." is 0, "/" is 1 and "z" is 63. Identifiers
// written with one order cannot be read with another, and "." being zero is what lets it serve as
// padding.
constexpr char kAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Six base-64 digits carry 36 bits, the most a single field can hold.
constexpr pv_uint64_t kLow36 = (pv_uint64_t{1} << 36) - 1;
// The header digit keeps the version in bits 3 to 5 and the location in bits 0 to 2, so these
// codes are or-ed with an FC_LOC_ value. A header of "9" has the value 11, which is version code 8
// and location 3.
constexpr int kVersion1 = 0;  // header version codes
constexpr int kVersion2 = 8;
constexpr int kFacilityMax = 184;  // LOG_LOCAL7

int digit_of(char c) {
    // strchr also finds the terminating NUL, which would come back as digit 64 without this test.
    if (c == '\0') return -1;
    const char *p = strchr(kAlphabet, c);
    return p != nullptr ? static_cast<int>(p - kAlphabet) : -1;
}

// value in base 64, filled with "." to width (at most 6).
void field(pv_uint64_t value, int width, char *out) {
    char digits[8];
    // Digits come lowest first and zero gives an empty string, so the "." filling adds zeros at
    // the high end and leaves the value unchanged: 100 in width 6 becomes "Y/....". A value too
    // large for width loses its high digits, and out needs width + 1 bytes.
    fc_l64a_r(static_cast<pv_int64_t>(value), digits, sizeof digits);
    size_t n = strnlen(digits, static_cast<size_t>(width));
    memcpy(out, digits, n);
    memset(out + n, '.', static_cast<size_t>(width) - n);
    out[width] = '\0';
}

pv_uint64_t read_field(const char *fid, int offset, int width) {
    // The zeroed buffer ends the copied digits, so fc_a64l cannot run on into the next field;
    // width must stay below 8.
    char text[8] = {};
    memcpy(text, fid + offset, static_cast<size_t>(width));
    return static_cast<pv_uint64_t>(fc_a64l(text));
}

// FFDCADDR as fc_init_1 publishes it: 24 digits and the type; anything
// else would make identifiers that no decoder accepts.
bool address_text(const char *text) {
    // The exact length matters because generate prints this text into the last 25 places of the
    // identifier.
    if (strlen(text) != FC_ADDR_LEN + 1) return false;
    for (int i = 0; i < FC_ADDR_LEN; ++i)
        if (digit_of(text[i]) < 0) return false;
    return text[FC_ADDR_LEN] == '.' || text[FC_ADDR_LEN] == '/';
}

// Only tells the dotted form from the IPv6 form, which fails at its first colon or letter. Ranges
// are left to inet_pton in fc_get_ipaddr.
bool ipv4_text(const char *text) {
    int dots = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '.')
            ++dots;
        else if (*p < '0' || *p > '9')
            return false;
    }
    return dots == 3;
}

pv_uint32_t octets_number(const unsigned char *o) {
    return o[0] + 256u * o[1] + 65536u * o[2] + 16777216u * o[3];
}

void number_octets(pv_uint64_t n, unsigned char *o) {
    for (int i = 0; i < 4; ++i) o[i] = static_cast<unsigned char>((n >> (8 * i)) & 0xff);
}

// fc_generate_eid and fc_generate_eid_2: version is the header's version
// code; facility is negative when there is none.
int generate(int active, const char *dfile, int version, const char *stack_file, pv_uint32_t templ,
             int facility, int priority, pv_uint32_t *timestamp, char *ffdcid) {
    const char *routine = version == kVersion1 ? "fc_generate_eid" : "fc_generate_eid_2";
    // A facility out of range counts as no facility and is not an error by itself; version 1 never
    // takes this path.
    bool syslog = version == kVersion2 && facility >= 0 && facility <= kFacilityMax;
    if (ffdcid == nullptr) return FFDC_FAILURE;
    // The single selector field can name a stack file or a template or syslog values, so a stack
    // file excludes the others.
    if (stack_file != nullptr && (templ != 0 || syslog)) return FFDC_INV_PARAMCOMBO;

    struct timeval tv = {};
    if (clock_now(&tv) != 0) return FFDC_FAILURE;
    // Six digits of seconds, four of microseconds and a NUL. The second field call overwrites the
    // NUL left by the first; four digits reach 16777215, enough for 999999.
    char when[11];
    field(static_cast<pv_uint64_t>(tv.tv_sec), 6, when);
    field(static_cast<pv_uint64_t>(tv.tv_usec), 4, when + 6);
    if (timestamp != nullptr) *timestamp = static_cast<pv_uint32_t>(tv.tv_sec);

    const char *addr = getenv("FFDCADDR");
    if (addr == nullptr || !address_text(addr)) {
        dbg(active, dfile, routine, "FFDCADDR is not usable");
        return FFDC_FAILURE;
    }

    // Stays -1 until one of the branches below finds something for the selector to refer to.
    int header = -1;
    char selector[7] = "......";
    if (stack_file != nullptr) {
        if (stack_file[0] == '\0') return -4;
        struct stat st;
        if (stat(stack_file, &st) != 0) return FFDC_FAILURE;
        header = version | FC_LOC_STACK;
        // I-node numbers beyond 36 bits keep their low bits; the decoder
        // compares those.
        field(static_cast<pv_uint64_t>(st.st_ino) & kLow36, 6, selector);
    } else if (version == kVersion1 || templ != 0) {
        // Version 2 gets here only with a nonzero label. Without one the header stays unset, and
        // syslog values must supply it.
        header = version | FC_LOC_TEMPLATE;
        field(templ, 6, selector);
    }
    if (syslog) {
        if (priority < 0 || priority > 7) return FFDC_INV_PARAM4;
        // The syslog kind replaces a template whole: the decoder wants its
        // two digits followed by four ".".
        header = version | FC_LOC_SYSLOG;
        // Both digits are stored one higher than their value, so that "." never stands for a real
        // facility or priority. Facility 24 with priority 6 gives index 3 and the selector
        // "25....".
        int index = (facility & 0x3F8) / 8;
        memcpy(selector, "......", sizeof selector);
        selector[0] = kAlphabet[index + 1];
        selector[1] = kAlphabet[priority + 1];
    }
    // Reached by version 2 when there is no stack file, no template and no usable facility.
    if (header < 0) return FFDC_INV_PARAMCOMBO;

    char head[2] = {kAlphabet[header], '\0'};
    memset(ffdcid, 0, sizeof(fc_eid_t));
    // The pieces fill their widths exactly: header at 0, selector at 1, time at 7, address at 17
    // and its type at 41. decode reads the same offsets, so both must change together.
    snprintf(ffdcid, sizeof(fc_eid_t), "%1s%6s%10s%25s", head, selector, when, addr);
    dbg(active, dfile, routine, "identifier %s", ffdcid);
    return FFDC_SUCCESS;
}

// The adapter addresses of the local test: all of type "en", then of "tr".
int local_addresses(int active, const char *dfile, char (*slots)[FC_ADAPTER_SLOT]) {
    // Unused slots must start with a NUL, since that is where fc_test_ipaddr stops looking.
    memset(slots, 0, sizeof(char[FC_LOCAL_ADAPTERS][FC_ADAPTER_SLOT]));
    int en = 0, tr = 0;
    // The return code can be ignored because the count is zero after a failure.
    fc_find_adapt_base_addr(active, dfile, "en", 0, slots, FC_LOCAL_ADAPTERS, &en);
    if (en < FC_LOCAL_ADAPTERS)
        fc_find_adapt_base_addr(active, dfile, "tr", 0, slots + en, FC_LOCAL_ADAPTERS - en, &tr);
    return en + tr;
}

// The names in the stacks directory whose i-node has the selector's value.
int stack_names(pv_uint64_t inode, char *list, int limit) {
    DIR *dir = opendir(FC_STACKS_DIR);
    if (dir == nullptr) return 0;
    int found = 0;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        // The same 36-bit mask as in generate, so large i-node numbers still match. Two files that
        // agree in those bits are both reported.
        if ((static_cast<pv_uint64_t>(e->d_ino) & kLow36) != inode) continue;
        if (found < limit)
            snprintf(list + static_cast<size_t>(found) * FC_STACK_NAME_SLOT, FC_STACK_NAME_SLOT,
                     "%s", e->d_name);
        // Without room for names the caller still learns whether one exists.
        if (++found >= limit) break;
    }
    closedir(dir);
    return found;
}

// What decode has learned so far. fc_decode_eid_2 copies it out even after an error, so the
// defaults are what a caller sees for parts not reached; -1 means no facility or priority.
struct Decoded {
    int local = 0;
    int version = 0;
    int location = 0;
    pv_uint32_t templ = 0;
    pv_uint32_t time[2] = {0, 0};
    unsigned char addr[16] = {};
    int ipv6 = 0;
    int facility = -1;
    int priority = -1;
};

// Decodes everything; the stack names are looked up for a local stack
// identifier into list (limit slots).
int decode(int active, const char *dfile, const char *fid, Decoded *d, char *list, int limit) {
    if (list != nullptr && limit > 0)
        memset(list, 0, static_cast<size_t>(limit) * FC_STACK_NAME_SLOT);
    for (int i = 0; i < FC_EID_LEN; ++i) {
        // The last character is the address type and allows two values; every other one must be a
        // base-64 digit.
        bool ok = i == FC_EID_LEN - 1 ? fid[i] == '.' || fid[i] == '/' : digit_of(fid[i]) >= 0;
        if (!ok) return FFDC_INV_FID;
    }
    int header = digit_of(fid[0]);
    if (header >= 64) return FFDC_UNSUPPORTED;
    switch (header & 0x38) {
        case kVersion1:
            d->version = 1;
            break;
        case kVersion2:
            d->version = 2;
            break;
        default:
            return FFDC_UNSUPPORTED;
    }
    d->location = header & 7;
    if (d->location > FC_LOC_SYSLOG) return FFDC_UNSUPPORTED;

    d->time[0] = static_cast<pv_uint32_t>(read_field(fid, 7, 6));
    d->time[1] = static_cast<pv_uint32_t>(read_field(fid, 13, 4));
    // Both parts are cleared so that a refused time does not reach the caller half decoded.
    if (d->time[0] == 0 || d->time[1] >= 1000000) {
        d->time[0] = d->time[1] = 0;
        return FFDC_INV_FID;
    }

    char type = fid[FC_EID_LEN - 1];
    if (fc_conv_ipaddr(active, dfile, fid + 17, type, d->addr) != FFDC_SUCCESS)
        return FFDC_INV_PARAM4;
    d->ipv6 = type == '/';
    // The adapters are listed as text, so the address is turned back into text before it is
    // compared with them.
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(d->ipv6 ? AF_INET6 : AF_INET, d->addr, text, sizeof text);
    char slots[FC_LOCAL_ADAPTERS][FC_ADAPTER_SLOT];
    local_addresses(active, dfile, slots);
    d->local = fc_test_ipaddr(text, slots, FC_LOCAL_ADAPTERS);

    switch (d->location) {
        case FC_LOC_TEMPLATE:
            d->templ = static_cast<pv_uint32_t>(read_field(fid, 1, 6));
            if (d->templ == 0) return FFDC_FAILURE;
            break;
        case FC_LOC_STACK:
            // An i-node number means something only on the node that made the identifier, so the
            // directory is searched for local ones alone. With a limit of 0 the search still
            // returns 1 for a match, and only a true absence is reported as missing.
            if (d->local && stack_names(read_field(fid, 1, 6), list, limit) == 0) {
                dbg(active, dfile, "fc_decode_eid_2", "no stack file for %.42s", fid);
                return FFDC_FILE_MISSING;
            }
            break;
        default: {
            // Undoes the shift by one from generate: "25...." gives f = 3 and p = 6, hence
            // facility 24. A "." in either place becomes -1 and is refused. The limit 23
            // corresponds to kFacilityMax, 23 * 8 = 184.
            int f = digit_of(fid[1]) - 1, p = digit_of(fid[2]) - 1;
            if (strncmp(fid + 3, "....", 4) != 0 || f < 0 || f > 23 || p < 0 || p > 7)
                return FFDC_INV_PARAM3;
            d->facility = f * 8;
            d->priority = p;
        }
    }
    return FFDC_SUCCESS;
}

}  // namespace
}  // namespace pv::ffdc

using namespace pv::ffdc;

extern "C" {

// Writes the low 36 bits, lowest digit first and without padding: 0 gives an empty string and -1
// gives "zzzzzz". room counts the NUL, so 7 bytes are enough for any value.
int fc_l64a_r(pv_int64_t value, char *buf, int room) {
    if (buf == nullptr || room < 1) {
        errno = EINVAL;
        return -1;
    }
    pv_uint64_t v = static_cast<pv_uint64_t>(value) & kLow36;
    char digits[7];
    int n = 0;
    while (v != 0) {
        digits[n++] = kAlphabet[v & 63];
        v >>= 6;
    }
    // Digits are collected first so that a short buffer gets an empty string rather than a cut
    // number, which would decode to another value.
    if (n + 1 > room) {
        buf[0] = '\0';
        errno = EINVAL;
        return -1;
    }
    memcpy(buf, digits, static_cast<size_t>(n));
    buf[n] = '\0';
    return 0;
}

// Reads at most six digits and stops at the first character outside the alphabet; null or empty
// text gives 0.
pv_int64_t fc_a64l(const char *text) {
    if (text == nullptr) return 0;
    int n = 0;
    while (n < 6 && digit_of(text[n]) >= 0) ++n;
    pv_int64_t value = 0;
    // Starts from the last digit, the highest: "Y/" gives 1, then 1 * 64 + 36 = 100.
    for (int i = n - 1; i >= 0; --i) value = value * 64 + digit_of(text[i]);
    return value;
}

int fc_generate_eid(int active, const char *dfile, const char *stack_file,
                    pv_uint32_t err_templ_label, pv_uint32_t *timestamp, char *ffdcid) {
    // Facility -1 switches the syslog values off, so the priority of 0 is never looked at.
    return generate(active, dfile, kVersion1, stack_file, err_templ_label, -1, 0, timestamp,
                    ffdcid);
}

int fc_generate_eid_2(int active, const char *dfile, const char *stack_file,
                      pv_uint32_t err_templ_label, int bsd_facility, int bsd_priority,
                      pv_uint32_t *timestamp, char *ffdcid) {
    return generate(active, dfile, kVersion2, stack_file, err_templ_label, bsd_facility,
                    bsd_priority, timestamp, ffdcid);
}

int fc_decode_eid_2(int active, const char *dfile, const char *ffdcid, int *local_fid,
                    int *version_id, int *location_mask, char *stack_file_list,
                    int stack_file_limit, pv_uint32_t *err_templ_label, pv_uint32_t *timestamp,
                    unsigned char *ip_addr, int *ipv6_flag, int *bsd_facility, int *bsd_priority) {
    // Looking one character past the length detects longer text without scanning all of it.
    if (ffdcid == nullptr || strnlen(ffdcid, FC_EID_LEN + 1) != FC_EID_LEN) return FFDC_INV_PARAM2;
    if (local_fid == nullptr) return FFDC_INV_PARAM3;
    if (version_id == nullptr) return FFDC_INV_PARAM4;
    if (location_mask == nullptr) return FFDC_INV_PARAM5;
    // A null list is accepted with limit 0, for callers that want no stack names.
    if (stack_file_limit < 0 || (stack_file_list == nullptr && stack_file_limit > 0))
        return FFDC_INV_PARAM6;
    if (err_templ_label == nullptr) return FFDC_INV_PARAM7;
    if (timestamp == nullptr) return FFDC_INV_PARAM8;
    if (ip_addr == nullptr) return FFDC_INV_PARAM9;
    if (ipv6_flag == nullptr || bsd_facility == nullptr || bsd_priority == nullptr)
        return FFDC_INV_PARAMCOMBO;
    Decoded d;
    int rc = decode(active, dfile, ffdcid, &d, stack_file_list, stack_file_limit);
    *local_fid = d.local;
    *version_id = d.version;
    *location_mask = d.location;
    *err_templ_label = d.templ;
    // The caller provides two elements here, seconds and microseconds, and 16 bytes for the
    // address. For IPv4 the last 12 bytes are zero.
    timestamp[0] = d.time[0];
    timestamp[1] = d.time[1];
    memcpy(ip_addr, d.addr, sizeof d.addr);
    *ipv6_flag = d.ipv6;
    *bsd_facility = d.facility;
    *bsd_priority = d.priority;
    dbg(active, dfile, "fc_decode_eid_2", "%.42s: code %d", ffdcid, rc);
    return rc;
}

int fc_decode_eid(int active, const char *dfile, const char *ffdcid, int *local_fid,
                  int *version_id, int *location_mask, char *stack_file,
                  pv_uint32_t *err_templ_label, pv_uint32_t *timestamp, unsigned char *ip_addr,
                  int *ipv6_flag) {
    if (ffdcid == nullptr || strnlen(ffdcid, FC_EID_LEN + 1) != FC_EID_LEN) return FFDC_INV_PARAM2;
    if (stack_file == nullptr) return FFDC_INV_PARAM6;
    // Version 2 is refused before anything is looked up.
    int header = digit_of(ffdcid[0]);
    // A header that is no digit passes on to the full decoder, which reports it as an invalid
    // identifier.
    if (header >= 0 && (header & 0x38) != kVersion1) return FFDC_UNSUPPORTED;
    // Version 1 callers get no syslog values, but fc_decode_eid_2 insists on places to put them.
    // The limit of 1 means stack_file must hold one whole FC_STACK_NAME_SLOT.
    int facility = 0, priority = 0;
    return fc_decode_eid_2(active, dfile, ffdcid, local_fid, version_id, location_mask, stack_file,
                           1, err_templ_label, timestamp, ip_addr, ipv6_flag, &facility, &priority);
}

void fc_selector_substr(const char *fid, char *selector) {
    if (selector == nullptr) return;
    selector[0] = '\0';
    // Needs the header and all six selector digits; anything shorter leaves the selector empty.
    // The selector buffer must hold 7 bytes.
    if (fid == nullptr || strnlen(fid, 7) < 7) return;
    memcpy(selector, fid + 1, 6);
    selector[6] = '\0';
}

int fc_find_adapt_base_addr(int active, const char *dfile, const char *type, int first_only,
                            char (*slots)[FC_ADAPTER_SLOT], int slot_limit, int *count) {
    // Cleared before the checks, so count is zero after every failure; local_addresses adds it up
    // without testing the result.
    if (count != nullptr) *count = 0;
    if (type == nullptr || slots == nullptr || slot_limit < 1 || count == nullptr)
        return FFDC_FAILURE;
    // "en" stands for the Ethernet adapters: the names of older systems
    // ("eth0") first, then those of current ones ("enp3s0").
    const char *en[] = {"eth", "en"};
    const char *own[] = {type};
    bool ethernet = strcmp(type, "en") == 0;
    const char **prefixes = ethernet ? en : own;
    int nprefixes = ethernet ? 2 : 1;
    std::vector<Adapter> list;
    // A failed listing is treated like a node without adapters and ends in FFDC_FAILURE below.
    if (list_adapters(&list) != 0) list.clear();
    int n = 0;
    for (int i = 0; i < nprefixes && n < slot_limit; ++i) {
        size_t plen = strlen(prefixes[i]);
        for (const Adapter &a : list) {
            // Matches by prefix and skips adapters without an address. No name can begin with both
            // "eth" and "en", so the two passes do not list one twice.
            if (a.name.compare(0, plen, prefixes[i]) != 0 || a.addr.empty()) continue;
            snprintf(slots[n], FC_ADAPTER_SLOT, "%s", a.addr.c_str());
            dbg(active, dfile, "fc_find_adapt_base_addr", "%s: %s", a.name.c_str(), slots[n]);
            // This leaves only the inner loop. A full array ends the outer one through its
            // condition, first_only through the test after the loop.
            if (++n == slot_limit || first_only) break;
        }
        if (first_only && n > 0) break;
    }
    if (n == 0) return FFDC_FAILURE;
    *count = n;
    return FFDC_SUCCESS;
}

int fc_test_ipaddr(const char *addr, char (*list)[FC_ADAPTER_SLOT], int slot_limit) {
    if (addr == nullptr || list == nullptr) return 0;
    // The first empty slot ends the list, so slots must be filled without gaps.
    for (int i = 0; i < slot_limit && list[i][0] != '\0'; ++i)
        if (strncmp(addr, list[i], FC_ADAPTER_SLOT) == 0) return 1;
    return 0;
}

// Produces the digits and type that address_text accepts once they are joined. addr needs
// FC_ADDR_LEN + 1 bytes; type is a single character without a NUL.
int fc_get_ipaddr(int active, const char *dfile, char *addr, char *type) {
    if (addr == nullptr || type == nullptr) return FFDC_FAILURE;
    char slot[1][FC_ADAPTER_SLOT] = {};
    int count = 0;
    if (fc_find_adapt_base_addr(active, dfile, "en", 1, slot, 1, &count) != FFDC_SUCCESS &&
        fc_find_adapt_base_addr(active, dfile, "tr", 1, slot, 1, &count) != FFDC_SUCCESS)
        return FFDC_FAILURE;
    unsigned char o[16];
    if (ipv4_text(slot[0])) {
        if (inet_pton(AF_INET, slot[0], o) != 1) return FFDC_FAILURE;
        field(octets_number(o), 6, addr);
        snprintf(addr + 6, FC_ADDR_LEN - 6 + 1, "%s", "..................");
        *type = '.';
    } else {
        if (inet_pton(AF_INET6, slot[0], o) != 1) return FFDC_FAILURE;
        // Each group of four octets takes six digits. The NUL after a group is overwritten by the
        // next one.
        for (int i = 0; i < 4; ++i) field(octets_number(o + 4 * i), 6, addr + 6 * i);
        *type = '/';
    }
    addr[FC_ADDR_LEN] = '\0';
    return FFDC_SUCCESS;
}

// Reverses the encoding of fc_get_ipaddr. Type "." writes only the first 4 bytes of out, type "/"
// all 16, so a caller that wants the rest zeroed must do it beforehand, as Decoded does.
int fc_conv_ipaddr(int, const char *, const char *addr, char type, unsigned char *out) {
    if (addr == nullptr || out == nullptr) return FFDC_FAILURE;
    if (type == '.') {
        number_octets(read_field(addr, 0, 6), out);
    } else if (type == '/') {
        for (int i = 0; i < 4; ++i) number_octets(read_field(addr, 6 * i, 6), out + 4 * i);
    } else {
        return FFDC_INV_PARAM4;
    }
    return FFDC_SUCCESS;
}

}  // extern "C"
