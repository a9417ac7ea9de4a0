// Stored access control lists are read back from files and peers, and
// applications edit them many times over. The first byte picks the mode:
//  - 0xff: a run of edits (three bytes each: operation, identity, mechanism
//    and type) on a list that starts empty, kept beside a model of what the
//    list must hold; after every edit the list's bytes must be the model's,
//    sub-lists in the order they were made, entries sorted by identity;
//  - any other: the rest is a stored list, edited once as the first byte's
//    bits say; any bytes are refused or edited without reading or writing
//    out of bounds.
// Both modes end with the two permission checks, which never grant.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <pv/sec.h>

namespace {

// A context to check permissions against: peer to peer, established
// without a mechanism (an empty configuration is enough for that).
sec_token_t context = nullptr;

void make_context() {
    char dir[] = "/tmp/acl_fuzz.XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    std::string cfg = std::string(dir) + "/pvsec.cfg";
    FILE *f = std::fopen(cfg.c_str(), "w");
    if (!f) std::abort();
    std::fputs("# no mechanism\n", f);
    std::fclose(f);
    setenv("PV_SEC_CONFIG", cfg.c_str(), 1);
    sec_status_desc st{};
    sec_token_t svc = nullptr;
    sec_buffer_desc out{};
    if (sec_start(&st, 0, &svc) != 0 ||
        sec_start_sec_context(&st, svc, nullptr, "acl", "node", 0x40, &context, &out) != 0)
        std::abort();
    std::remove(cfg.c_str());
    rmdir(dir);
}

std::uint32_t be32(const std::uint8_t *p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// What the list must hold: sub-lists by (type, mechanism) in the order they
// were made, each an ordered map of identity to permission.
struct Model {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::map<std::string, std::uint32_t>> subs;
    std::size_t count = 0;
};

// The list's bytes against the model; aborts on any difference.
void check(const sec_buffer_desc &acl, const Model &m) {
    if (m.order.empty()) {
        if (acl.length == 0) return;  // nothing was ever added
        if (acl.length != 16) std::abort();
    }
    const auto *p = static_cast<const std::uint8_t *>(acl.value);
    std::size_t len = static_cast<std::size_t>(acl.length);
    if (len < 16 || be32(p) != 0xb0bc0de1 || be32(p + 8) != 1 || be32(p + 12) != m.count)
        std::abort();
    if (be32(p + 4) != (m.order.empty() ? 0u : 16u)) std::abort();
    std::size_t off = 16;
    for (std::size_t i = 0; i < m.order.size(); ++i) {
        if (off + 20 > len || be32(p + off) != 0xb0bc0de2) std::abort();
        std::uint32_t type = (std::uint32_t{p[off + 4]} << 8) | p[off + 5];
        auto key = m.order[i];
        if (type != key.first || be32(p + off + 8) != key.second) std::abort();
        const auto &entries = m.subs.at(key);
        if (be32(p + off + 16) != entries.size()) std::abort();
        std::uint32_t next = be32(p + off + 12);
        bool last = i + 1 == m.order.size();
        if ((next == 0) != last) std::abort();
        std::size_t end = last ? len : off + next;
        if (end > len) std::abort();
        std::size_t e = off + 20;
        for (const auto &[id, perm] : entries) {
            if (e + 17 > end) std::abort();
            std::uint32_t elen = be32(p + e);
            if (elen < 17 || e + elen > end) std::abort();
            if (be32(p + e + 4) != key.second || be32(p + e + 8) != perm) std::abort();
            if (((std::uint32_t{p[e + 12]} << 8) | p[e + 13]) != key.first) std::abort();
            if (elen != id.size() + 17 || std::memcmp(p + e + 14, id.c_str(), id.size() + 1) != 0)
                std::abort();
            e += elen;
        }
        if (e != end) std::abort();
        off = end;
    }
    if (off != len) std::abort();
}

// The identities an edit may name; types 3 and 4 carry one, the others none.
const char *const kIds[] = {"root@LOCALHOST", "someone", "a", "b", "c", "zz@NODE"};

void edits(const uint8_t *data, size_t size, sec_buffer_desc *acl) {
    Model m;
    // Every edit checks the whole list: a few hundred keep each input quick.
    size = std::min(size, size_t{3 * 256});
    for (size_t i = 0; i + 3 <= size; i += 3) {
        bool del = data[i] & 1;
        std::uint32_t perm = data[i] >> 1;
        std::uint32_t type = data[i + 2] % 6;
        std::string id = (type == 3 || type == 4) ? kIds[data[i + 1] % 6] : "";
        std::uint32_t mech = (data[i + 2] >> 4) & 3;
        sec_acle_t entry = nullptr;
        if (sec_create_acle(mech, perm, type, id.c_str(), &entry) != 0) std::abort();
        auto key = std::make_pair(type, mech);
        int rc = del ? sec_del_acle_from_acl(entry, 1, acl) : sec_add_acle_to_acl(entry, 1, acl);
        auto sub = m.subs.find(key);
        bool known = sub != m.subs.end() && sub->second.count(id) != 0;
        if (del) {
            // Only an entry that is there can go.
            if ((rc == 0) != known) std::abort();
            if (rc == 0) {
                sub->second.erase(id);
                --m.count;
            }
        } else {
            if (rc != 0) std::abort();
            if (sub == m.subs.end()) m.order.push_back(key);
            auto &entries = m.subs[key];
            if (!known) ++m.count;
            entries[id] = perm;
        }
        if (rc != 0) sec_release_acle(&entry);
        check(*acl, m);
    }
}

void permission_checks(sec_buffer_desc *acl) {
    sec_status_desc st{};
    sec_boolean_t result = 1;
    pv_uint32_t mod = 7;
    int rc = sec_sec_verify_perm_from_ctx(&st, context, 0xffffffff, acl, &result, &mod);
    if (rc == 0 && (result != 0 || mod != 0)) std::abort();
    result = 1;
    mod = 7;
    sec_buffer_desc cab{0, nullptr};
    rc = sec_sec_verify_perm_from_cab(&st, context, &cab, 1, acl, &result, &mod);
    if (rc == 0 && (result != 0 || mod != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    make_context();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    uint8_t op = data[0];
    sec_buffer_desc acl{0, nullptr};
    if (op == 0xff) {
        edits(data + 1, size - 1, &acl);
    } else {
        if (sec_create_acl_from_data(static_cast<pv_int32_t>(size - 1), data + 1, &acl) != 0)
            return 0;
        sec_acle_t entry = nullptr;
        const char *ids[] = {"root@LOCALHOST", "someone", ""};
        if (sec_create_acle(op & 3, 0x7, (op >> 2) & 7, ids[(op >> 5) % 3], &entry) == 0) {
            // A change that succeeds frees the entry; one that fails leaves it.
            int rc = op & 0x80 ? sec_del_acle_from_acl(entry, 1, &acl)
                               : sec_add_acle_to_acl(entry, 1, &acl);
            if (rc != 0) sec_release_acle(&entry);
        }
    }
    permission_checks(&acl);
    // A buffer without the list magic is refused and left to its owner.
    if (sec_release_acl(&acl) != 0) sec_release_buffer(&acl);
    return 0;
}
