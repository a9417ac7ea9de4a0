#include "cdb_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pv/cdb_reader.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace cdb = pv::cdb;

constexpr int kLoadError = RM_ECDB_LOAD;

struct Kept {
    uint32_t entry;  // directory index
    uint32_t type;
    cdb::Bytes body;
    uint16_t class_id = 0;
};

size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

int rmi_load_cdb_bytes(const uint8_t *bytes, uint64_t size, rmi_cdb_image_t **image,
                       const char *name, uint16_t version, rmi_error_ctx_t *ctx) {
    *image = nullptr;
    if (size < sizeof(hub_cdb_header)) return RMI_ERROR(ctx, 0, kLoadError);
    cdb::Bytes file(bytes, size);
    // The length word must leave the 4 bytes it does not count inside the file.
    uint32_t length = cdb::load<uint32_t>(bytes);
    if (length < sizeof(hub_cdb_header) || uint64_t(length) + 4 > size)
        return RMI_ERROR(ctx, 0, kLoadError);
    cdb::Database db;
    if (cdb::Database::open(file, cdb::Kind::assembled, &db) != cdb::Fault::none)
        return RMI_ERROR(ctx, 0, kLoadError);
    std::string version_text = db.version();

    // Pass 1: this manager's section.
    std::vector<Kept> kept;
    bool found = false;
    uint16_t rm_id = 0;
    for (uint32_t i = 0; i < db.entry_count(); ++i) {
        hub_cdb_dir_entry e = db.entry(i);
        if (e.type > DSECT_CLASS_HASH) return RMI_INTERNAL(ctx);
        if (e.type != DSECT_RSRC_MGR) continue;
        cdb::Bytes body;
        cdb::RsrcMgrSection s;
        if (!db.body(i, &body) || !cdb::read_rsrc_mgr(body, &s, nullptr))
            return RMI_ERROR(ctx, 0, kLoadError);
        if (std::strcmp(s.name, name) != 0) continue;
        if (found) return RMI_ERROR(ctx, 0, kLoadError);
        found = true;
        rm_id = s.head.rm_id;
        kept.push_back({i, DSECT_RSRC_MGR, body});
    }
    if (!found) return RMI_ERROR(ctx, 0, RM_ERM_NAME, name);
    // Pass 2: the class-manager maps of this manager and version.
    std::vector<uint16_t> mapped;
    for (uint32_t i = 0; i < db.entry_count(); ++i) {
        if (db.entry(i).type != DSECT_CMMAP) continue;
        cdb::Bytes body;
        cdb::CmmapSection s;
        if (!db.body(i, &body) || !cdb::read_cmmap(body, &s, nullptr))
            return RMI_ERROR(ctx, 0, kLoadError);
        if (s.head.rm_id != rm_id || s.head.first_class_key > version ||
            s.head.last_class_key < version)
            continue;
        kept.push_back({i, DSECT_CMMAP, body, s.head.class_id});
        mapped.push_back(s.head.class_id);
    }
    // Pass 3: the classes those maps name.
    uint32_t classes = 0, highest = 0;
    for (uint32_t i = 0; i < db.entry_count(); ++i) {
        if (db.entry(i).type != DSECT_CLASS) continue;
        cdb::Bytes body;
        cdb::ClassSection s;
        if (!db.body(i, &body) || !cdb::read_class(body, &s, nullptr))
            return RMI_ERROR(ctx, 0, kLoadError);
        uint16_t id = s.head.class_id;
        bool named = false;
        for (uint16_t m : mapped) named |= m == id;
        if (!named) continue;
        kept.push_back({i, DSECT_CLASS, body, id});
        ++classes;
        if (id > highest) highest = id;
    }
    if (classes != mapped.size()) return RMI_INTERNAL(ctx);
    if (mapped.empty()) return RMI_ERROR(ctx, 0, kLoadError);

    // One block: the header, the version, the two tables, the class records
    // and the section copies, each 8-byte aligned.
    uint32_t slots = highest + 1;
    size_t at = align8(sizeof(rmi_cdb_image_t));
    size_t version_at = at;
    at = align8(at + version_text.size() + 1);
    size_t classes_at = at;
    at = align8(at + slots * sizeof(rmi_cdb_class_t *));
    size_t maps_at = at;
    at = align8(at + slots * sizeof(uint8_t *));
    size_t records_at = at;
    at = align8(at + classes * sizeof(rmi_cdb_class_t));
    size_t copies_at = at;
    for (const Kept &k : kept) at = align8(at + k.body.size());
    auto *block = static_cast<uint8_t *>(std::calloc(at, 1));
    if (!block) return RMI_ERROR(ctx, 0, RM_COMMON_ERROR(1));
    auto *img = reinterpret_cast<rmi_cdb_image_t *>(block);
    img->tag = RMI_CDB_IMAGE_TAG;
    std::memcpy(block + version_at, version_text.c_str(), version_text.size() + 1);
    img->version = reinterpret_cast<const char *>(block + version_at);
    img->classes = reinterpret_cast<rmi_cdb_class_t **>(block + classes_at);
    img->maps = reinterpret_cast<const uint8_t **>(block + maps_at);
    img->slots = slots;
    img->rm_id = rm_id;
    auto *record = reinterpret_cast<rmi_cdb_class_t *>(block + records_at);

    // Copy in directory order.
    std::vector<const Kept *> order;
    for (const Kept &k : kept) order.push_back(&k);
    for (size_t a = 1; a < order.size(); ++a)
        for (size_t b = a; b > 0 && order[b - 1]->entry > order[b]->entry; --b)
            std::swap(order[b - 1], order[b]);
    size_t copy = copies_at;
    uint32_t copied = 0;
    int rc = 0;
    for (const Kept *k : order) {
        uint8_t *dst = block + copy;
        std::memcpy(dst, k->body.data(), k->body.size());
        cdb::Bytes mine(dst, k->body.size());
        copy = align8(copy + k->body.size());
        if (k->type == DSECT_RSRC_MGR) {
            if (img->rm_section) rc = RMI_INTERNAL(ctx);
            cdb::RsrcMgrSection s;
            if (!rc && !cdb::read_rsrc_mgr(mine, &s, nullptr)) rc = RMI_INTERNAL(ctx);
            if (rc) break;
            img->rm_section = dst;
            img->rm_length = static_cast<uint32_t>(mine.size());
            img->rm_name = s.name;
        } else if (k->type == DSECT_CMMAP) {
            if (k->class_id >= slots || img->maps[k->class_id]) {
                rc = RMI_INTERNAL(ctx);
                break;
            }
            img->maps[k->class_id] = dst;
        } else {
            cdb::ClassSection s;
            if (k->class_id >= slots || img->classes[k->class_id] ||
                !cdb::read_class(mine, &s, nullptr)) {
                rc = RMI_INTERNAL(ctx);
                break;
            }
            rmi_cdb_class_t &c = *record++;
            c.section = dst;
            c.length = static_cast<uint32_t>(mine.size());
            c.class_id = k->class_id;
            c.name = s.name;
            c.strings = s.data.data();
            const hub_cdb_ref refs[4] = {s.head.class_pattrs, s.head.class_dattrs,
                                         s.head.rsrc_pattrs, s.head.rsrc_dattrs};
            const uint16_t counts[4] = {s.head.class_pattr_count, s.head.class_dattr_count,
                                        s.head.rsrc_pattr_count, s.head.rsrc_dattr_count};
            for (int t = 0; t < 4; ++t) {
                // The reader checked that every table of a non-zero count lies
                // in the section.
                c.counts[t] = counts[t];
                c.tables[t] =
                    counts[t] && refs[t].offset != HUB_CDB_NONE ? dst + refs[t].offset : nullptr;
                if (!c.tables[t]) c.counts[t] = 0;
            }
            img->classes[k->class_id] = &c;
        }
        ++copied;
    }
    if (!rc && copied != kept.size()) rc = RMI_INTERNAL(ctx);
    if (rc) {
        std::free(block);
        return rc;
    }
    *image = img;
    return 0;
}

int rmi_load_cdb_file(const char *path, rmi_cdb_image_t **image, const char *name, uint16_t version,
                      rmi_error_ctx_t *ctx) {
    *image = nullptr;
    int fd;
    do fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return RMI_SYSCALL(ctx, "open", errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return RMI_SYSCALL(ctx, "fstat", err);
    }
    if (st.st_size < static_cast<off_t>(sizeof(hub_cdb_header))) {
        close(fd);
        return RMI_ERROR(ctx, 0, kLoadError);
    }
    void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        int err = errno;
        close(fd);
        return RMI_SYSCALL(ctx, "mmap", err);
    }
    int rc = rmi_load_cdb_bytes(static_cast<const uint8_t *>(map),
                                static_cast<uint64_t>(st.st_size), image, name, version, ctx);
    munmap(map, static_cast<size_t>(st.st_size));
    close(fd);
    return rc;
}

int rmi_load_cdb(rmi_cdb_image_t **image, const char *name, uint16_t version,
                 const char *cluster_id, rmi_error_ctx_t *ctx) {
    char path[4096];
    int n = std::snprintf(path, sizeof path, "/var/pv/%s/cfg/mc.cdb", cluster_id);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return RMI_INTERNAL(ctx);
    return rmi_load_cdb_file(path, image, name, version, ctx);
}

void rmi_free_cdb(rmi_cdb_image_t **image) {
    if (!image || !*image) return;
    (*image)->tag = 0;
    std::free(*image);
    *image = nullptr;
}

int rmi_validate_cdb_version_file(const rmi_cdb_image_t *image, const char *path,
                                  rmi_error_ctx_t *ctx) {
    int fd;
    do fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return RMI_SYSCALL(ctx, "open", errno);
    char buf[64];
    ssize_t n;
    do n = read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    int err = errno;
    close(fd);
    if (n < 0) return RMI_SYSCALL(ctx, "read", err);
    const void *nl = std::memchr(buf, '\n', static_cast<size_t>(n));
    if (!nl) return RMI_ERROR(ctx, 0, RM_ECDB_VERSION);
    std::string line(buf, static_cast<size_t>(static_cast<const char *>(nl) - buf));
    return line == image->version ? 0 : RMI_ERROR(ctx, 0, RM_ECDB_VERSION);
}

int rmi_validate_cdb_version(const rmi_cdb_image_t *image, const char *cluster_id,
                             rmi_error_ctx_t *ctx) {
    char path[4096];
    int n = std::snprintf(path, sizeof path, "/var/pv/%s/cfg/mc.cdb_vers", cluster_id);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return RMI_INTERNAL(ctx);
    return rmi_validate_cdb_version_file(image, path, ctx);
}
