// The trusted host list: reading, look-up, and replacing stores and deletes.
//
// A writer never changes the list in place: it builds the whole new list in
// memory, with the same slot rules an in-place writer would follow, writes it
// to a temporary file beside the list and renames it over, so that a crash
// leaves either the old list or the new one.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "has_int.h"

namespace {

using Bytes = std::vector<unsigned char>;

int corrupted() { return sec__set_error(SEC_HAS_FILE, 18, 292); }

// Checks the slot at p (left bytes remain in the file). A slot in use must
// hold its head, name, 0 byte and key within its length and its length
// within the slot; readers trust nothing else.
int check_slot(const unsigned char *p, size_t left, uint32_t *recsize) {
    if (left < 4) return corrupted();
    uint32_t size = sec__get_be(p);
    if (size < SEC_THL_HEAD || size > left || size > SEC_THL_MAX_RECORD) return corrupted();
    uint32_t length = sec__get_be(p + 4);
    if (length != 0) {
        uint64_t need = uint64_t(SEC_THL_HEAD) + sec__get_be(p + 24) + 1 + sec__get_be(p + 20);
        if (length > size || need > length || p[SEC_THL_HEAD + sec__get_be(p + 24)] != 0)
            return corrupted();
    }
    *recsize = size;
    return 0;
}

// The whole list from offset 0, every slot checked.
int load(int fd, Bytes *img) {
    struct stat st;
    if (fstat(fd, &st) != 0) return sec__internal("fstat", errno, "sec__load_thl");
    img->resize(size_t(st.st_size));
    size_t got = 0;
    if (lseek(fd, 0, SEEK_SET) < 0 || sec__read_full(fd, img->data(), img->size(), &got) != 0)
        return sec__internal("read", errno, "sec__load_thl");
    img->resize(got);
    for (size_t off = 0; off < img->size();) {
        uint32_t size = 0;
        int rc = check_slot(img->data() + off, img->size() - off, &size);
        if (rc) return rc;
        off += size;
    }
    return 0;
}

// Offset of the first slot in use for the name, or -1.
long find(const Bytes &img, const char *utf8) {
    size_t n = strlen(utf8);
    for (size_t off = 0; off < img.size(); off += sec__get_be(&img[off])) {
        const unsigned char *p = &img[off];
        if (sec__get_be(p + 4) != 0 && sec__get_be(p + 24) == n &&
            memcmp(p + SEC_THL_HEAD, utf8, n) == 0)
            return long(off);
    }
    return -1;
}

Bytes make_entry(const char *utf8, sec_buffer_t token) {
    auto *t = static_cast<const unsigned char *>(token->value);
    uint32_t n = uint32_t(strlen(utf8)), idlen = uint32_t(token->length) - 8;
    uint32_t size = SEC_THL_HEAD + n + 1 + idlen;
    Bytes e(size);
    sec__put_be(&e[0], size);
    sec__put_be(&e[4], size);
    sec__put_be(&e[8], SEC_HAS_MAGIC);
    sec__put_be(&e[12], SEC_THL_ACTIVE);
    memcpy(&e[16], t + 4, 4);
    sec__put_be(&e[20], idlen);
    sec__put_be(&e[24], n);
    memcpy(&e[SEC_THL_HEAD], utf8, n);
    memcpy(&e[SEC_THL_HEAD + n + 1], t + 8, idlen);
    return e;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int open_error(int err, const char *path) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
        case EISDIR:
        case ENXIO:
            return sec__set_error(SEC_HAS_FILE, 17, path, 292, err);
        case EACCES:
        case EPERM:
        case EROFS:
            return sec__set_error(SEC_HAS_ACCESS, 17, path, 292, err);
        case ENOMEM:
            return sec__no_memory("open", 0);
        default:
            return sec__internal("open", err, "sec__open_file");
    }
}

// Opens the list once, without waiting for a writer (a FIFO named as the
// list must not hold the caller), and makes sure through the descriptor
// that it is a regular file: every later step acts on that descriptor.
int open_list(const char *path, int flags, int *fd, struct stat *st) {
    *fd = -1;
    if (path == nullptr || *path == 0)
        return sec__bad_param("sec__open_file", 1, 0, SEC_HAS_INTERNAL);
    int d = open(path, flags | O_NONBLOCK | O_CLOEXEC);
    if (d < 0) return open_error(errno, path);
    if (fstat(d, st) != 0) {
        int err = errno;
        close(d);
        return sec__internal("fstat", err, "sec__open_file");
    }
    if (!S_ISREG(st->st_mode)) {
        close(d);
        return sec__set_error(SEC_HAS_FILE, 17, path, 292, EINVAL);
    }
    *fd = d;
    return 0;
}

// Replaces the list at path with img: a temporary file made by this call,
// 0444 through its descriptor, sync, rename, sync of the directory. Only
// that file is renamed, and only while its name still holds it.
int replace(const char *path, const Bytes &img) {
    std::string tmpl = std::string(path) + ".XXXXXX";
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOSPC) return sec__set_error(SEC_HAS_FILE, 19, "sec__modify_thl", path);
        if (errno == EACCES || errno == EPERM || errno == EROFS)
            return sec__set_error(SEC_HAS_ACCESS, 17, path, 292, errno);
        return sec__internal("mkstemp", errno, "sec__modify_thl");
    }
    struct stat mine = {}, now = {};
    int rc = fstat(fd, &mine) == 0 ? 0 : sec__internal("fstat", errno, "sec__modify_thl");
    if (rc == 0) rc = sec__write_to_file(fd, img.data(), img.size(), path);
    if (rc == 0 && fchmod(fd, SEC_THL_PERMS) != 0)
        rc = sec__internal("fchmod", errno, "sec__modify_thl");
    if (rc == 0 && fsync(fd) != 0) rc = sec__internal("fsync", errno, "sec__modify_thl");
    bool ours = lstat(tmpl.c_str(), &now) == 0 && same_file(mine, now);
    if (rc == 0 && !ours) rc = sec__internal("rename", ENOENT, "sec__modify_thl");
    if (rc == 0 && rename(tmpl.c_str(), path) != 0)
        rc = sec__internal("rename", errno, "sec__modify_thl");
    close(fd);
    if (rc != 0) {
        if (ours) unlink(tmpl.c_str());
        return rc;
    }
    std::string dir = path;
    int dfd = open(dirname(dir.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

// A caller other than root may write its list only while it is 0644. The
// descriptor for writing is opened through the checked one (its entry in
// /proc/self/fd is that file, whatever the path names by now), and the
// list is 0444 again at once: a writer killed later leaves it so.
int reopen_writable(int *fd, const struct stat &checked, const char *path) {
    if (fchmod(*fd, SEC_THL_WRITABLE) != 0) return open_error(errno, path);
    std::string self = "/proc/self/fd/" + std::to_string(*fd);
    int w = open(self.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    int err = errno;
    fchmod(*fd, SEC_THL_PERMS);
    if (w < 0) return open_error(err, path);
    struct stat st;
    if (fstat(w, &st) != 0 || !same_file(st, checked)) {
        close(w);
        return sec__internal("open", EBADF, "sec__modify_thl");
    }
    close(*fd);
    *fd = w;
    return 0;
}

// Opens the list once (no link followed), checks every slot through that
// descriptor before its mode is touched, and write-locks it; img is the
// list as read under the lock. The list at the path must still be the
// locked file (another writer may have renamed a new list over it).
int open_locked(const char *path, int *fd, Bytes *img) {
    bool root = geteuid() == 0;
    for (int attempt = 0; attempt < 100; attempt++) {
        struct stat checked;
        // The write lock needs a descriptor open for writing; root opens
        // the 0444 list so at once.
        int rc = open_list(path, O_NOFOLLOW | (root ? O_RDWR : O_RDONLY), fd, &checked);
        if (rc) return rc;
        rc = load(*fd, img);
        if (rc == 0 && !root) rc = reopen_writable(fd, checked, path);
        if (rc == 0 && root) fchmod(*fd, SEC_THL_PERMS);
        if (rc == 0) rc = sec__writelock_file(*fd, "sec__modify_thl");
        if (rc != 0) {
            sec__close_file(fd);
            return rc;
        }
        struct stat now;
        if (lstat(path, &now) == 0 && same_file(now, checked)) {
            rc = load(*fd, img);
            if (rc == 0) return 0;
            sec__unlock_file(*fd, "sec__modify_thl");
            sec__close_file(fd);
            return rc;
        }
        sec__unlock_file(*fd, "sec__modify_thl");
        sec__close_file(fd);
    }
    return sec__set_error(SEC_HAS_LOCK, 37);
}

int modify(const char *host, sec_buffer_t token) {
    char *path = nullptr, *utf8 = nullptr;
    int fd = -1;
    Bytes img;
    int rc = sec__get_thl_filename(&path);
    if (rc == 0) rc = sec__setup_utf8_hdls();
    if (rc == 0) rc = sec__conv_str_to_utf8(host, &utf8);
    if (rc == 0) rc = open_locked(path, &fd, &img);
    if (rc == 0) {
        long off = find(img, utf8);
        if (token == nullptr) {
            // A record already removed is no entry to remove.
            if (off < 0 || sec__get_be(&img[size_t(off) + 12]) == SEC_THL_REMOVED)
                rc = SEC_HAS_NOT_FOUND;
            else
                sec__put_be(&img[size_t(off) + 12], SEC_THL_REMOVED);
        } else {
            Bytes e = make_entry(utf8, token);
            if (off >= 0) {
                unsigned char *p = &img[size_t(off)];
                sec__put_be(p + 4, 0);
                sec__put_be(p + 12, SEC_THL_REMOVED);
                if (e.size() <= sec__get_be(p))
                    memcpy(p + 4, &e[4], e.size() - 4);
                else
                    img.insert(img.end(), e.begin(), e.end());
            } else {
                img.insert(img.end(), e.begin(), e.end());
            }
        }
        if (rc == 0) rc = replace(path, img);
        sec__unlock_file(fd, "sec__modify_thl");
        sec__close_file(&fd);
    }
    free(path);
    free(utf8);
    return rc;
}

// Each thread keeps the buffer of its last look-up: a list of some thousand
// hosts would otherwise cost a fresh mapping and its page faults per call.
// It is cleared after every use and not kept beyond 4 MiB.
unsigned char *lookup_buffer(size_t size) {
    struct Buffer {
        unsigned char *data = nullptr;
        size_t size = 0;
        ~Buffer() { free(data); }
    };
    static thread_local Buffer buf;
    if (size + 1 > buf.size || buf.size > (4u << 20)) {
        free(buf.data);
        buf.size = 0;
        buf.data = static_cast<unsigned char *>(malloc(size + 1));
        if (buf.data == nullptr) return nullptr;
        buf.size = size + 1;
    }
    return buf.data;
}

int check_host(const char *host, const char *routine) {
    return host == nullptr || *host == 0 ? sec__bad_param(routine, 1, 0, SEC_HAS_BAD_PARAM) : 0;
}

}  // namespace

extern "C" int sec__read_entry_from_thl(int fd, sec_thl_entry_t **entry, pv_uint32_t *slot) {
    if (entry == nullptr || slot == nullptr)
        return sec__bad_param("sec__read_entry_from_thl", 2, 0, SEC_HAS_INTERNAL);
    *entry = nullptr;
    unsigned char head[4];
    size_t got;
    if (sec__read_full(fd, head, 4, &got) != 0)
        return sec__internal("read", errno, "sec__read_entry_from_thl");
    if (got == 0) return 0;
    if (got < 4) return corrupted();
    uint32_t size = sec__get_be(head);
    if (size < SEC_THL_HEAD || size > SEC_THL_MAX_RECORD) return corrupted();
    auto *buf = static_cast<unsigned char *>(malloc(size));
    if (buf == nullptr) return sec__no_memory("sec__read_entry_from_thl", size);
    memcpy(buf, head, 4);
    uint32_t checked = 0;
    if (sec__read_full(fd, buf + 4, size - 4, &got) != 0 || got != size - 4 ||
        check_slot(buf, size, &checked) != 0) {
        free(buf);
        return corrupted();
    }
    auto *e = reinterpret_cast<sec_thl_entry_t *>(buf);
    uint32_t *w = &e->thl_recsize;
    for (int i = 0; i < 7; i++) w[i] = sec__get_be(buf + 4 * i);
    *entry = e;
    *slot = size;
    return 0;
}

extern "C" int sec__create_token_from_entry(const sec_thl_entry_t *e, sec_buffer_t *token) {
    if (e == nullptr || token == nullptr || *token != nullptr)
        return sec__bad_param("sec__create_token_from_entry", 1, 0, SEC_HAS_INTERNAL);
    return sec__make_token(e->thl_idtype, e->thl_nameid + e->thl_namelen + 1, e->thl_idlen, token,
                           "sec__create_token_from_entry");
}

extern "C" int sec_get_host_token(const char *host, sec_buffer_t *token) {
    const char *r = "sec_get_host_token";
    int rc = check_host(host, r);
    if (rc) return rc;
    if (token == nullptr || *token != nullptr) return sec__bad_param(r, 2, 0, SEC_HAS_BAD_PARAM);
    char *path = nullptr, *utf8 = nullptr;
    int fd = -1;
    unsigned char *img = nullptr;
    size_t len = 0;
    struct stat st;
    rc = sec__get_thl_filename(&path);
    if (rc == 0) rc = sec__conv_str_to_utf8(host, &utf8);
    if (rc == 0) rc = open_list(path, O_RDONLY, &fd, &st);
    if (rc == 0) rc = sec__readlock_file(fd, r);
    if (rc == 0) {
        // One read of the whole file; the look-up below checks each slot up
        // to the match, as reading record by record would.
        if (fstat(fd, &st) != 0)
            rc = sec__internal("fstat", errno, r);
        else if ((img = lookup_buffer(size_t(st.st_size))) == nullptr)
            rc = sec__no_memory(r, size_t(st.st_size));
        else if (sec__read_full(fd, img, size_t(st.st_size), &len) != 0)
            rc = sec__internal("read", errno, r);
        int urc = sec__unlock_file(fd, r);
        if (rc == 0) rc = urc;
    }
    sec__close_file(&fd);
    if (rc == 0) {
        size_t n = strlen(utf8);
        const unsigned char *p = nullptr;
        for (size_t off = 0; off < len && rc == 0;) {
            uint32_t size = 0;
            rc = check_slot(img + off, len - off, &size);
            if (rc == 0 && sec__get_be(img + off + 4) != 0 && sec__get_be(img + off + 24) == n &&
                memcmp(img + off + SEC_THL_HEAD, utf8, n) == 0) {
                p = img + off;
                break;
            }
            off += size;
        }
        if (rc == 0 && (p == nullptr || sec__get_be(p + 12) == SEC_THL_REMOVED))
            rc = SEC_HAS_NOT_FOUND;
        else if (rc == 0)
            rc = sec__make_token(sec__get_be(p + 16), p + SEC_THL_HEAD + sec__get_be(p + 24) + 1,
                                 sec__get_be(p + 20), token, r);
    }
    if (img != nullptr) explicit_bzero(img, len);
    free(path);
    free(utf8);
    if (rc == SEC_HAS_NOT_FOUND) cu_set_no_error_1();
    return rc ? rc : cu_set_no_error_1();
}

extern "C" int sec_store_host_token(const char *host, sec_buffer_t token) {
    const char *r = "sec_store_host_token";
    int rc = check_host(host, r);
    if (rc) return rc;
    if (token == nullptr || token->value == nullptr || token->length < 8)
        return sec__bad_param(r, 2, 0, SEC_HAS_BAD_PARAM);
    // List tokens carry public keys that the RSA code will trust.
    if (sec__check_key_blob(static_cast<const unsigned char *>(token->value) + 8,
                            size_t(token->length) - 8) != 0 ||
        static_cast<const unsigned char *>(token->value)[8] != 0x12)
        return sec__bad_param(r, 2, unsigned(token->length), SEC_HAS_BAD_PARAM);
    rc = modify(host, token);
    return rc ? rc : cu_set_no_error_1();
}

extern "C" int sec_delete_host_token(const char *host) {
    int rc = check_host(host, "sec_delete_host_token");
    if (rc == 0) rc = modify(host, nullptr);
    if (rc == SEC_HAS_NOT_FOUND) cu_set_no_error_1();
    return rc ? rc : cu_set_no_error_1();
}

// Whole-image reader for the list's fuzz target and the sets: every live
// record as (name, token), through a callback.
extern "C" int sec__walk_thl_image(const unsigned char *buf, size_t len,
                                   int (*fn)(void *arg, const char *name, sec_buffer_t token),
                                   void *arg) {
    for (size_t off = 0; off < len;) {
        uint32_t size = 0;
        int rc = check_slot(buf + off, len - off, &size);
        if (rc) return rc;
        const unsigned char *p = buf + off;
        if (sec__get_be(p + 4) != 0 && sec__get_be(p + 12) != SEC_THL_REMOVED) {
            sec_buffer_t token = nullptr;
            rc = sec__make_token(sec__get_be(p + 16), p + SEC_THL_HEAD + sec__get_be(p + 24) + 1,
                                 sec__get_be(p + 20), &token, "sec__walk_thl_image");
            if (rc == 0) rc = fn(arg, reinterpret_cast<const char *>(p + SEC_THL_HEAD), token);
            sec_release_host_token(&token);
            if (rc) return rc;
        }
        off += size;
    }
    return 0;
}

// Reads the list file (read lock) into memory, every slot checked.
extern "C" int sec__load_thl(unsigned char **buf, size_t *len) {
    char *path = nullptr;
    int fd = -1;
    Bytes img;
    struct stat st;
    int rc = sec__get_thl_filename(&path);
    if (rc == 0) rc = open_list(path, O_RDONLY, &fd, &st);
    if (rc == 0) rc = sec__readlock_file(fd, "sec_get_thl_list");
    if (rc == 0) {
        rc = load(fd, &img);
        int urc = sec__unlock_file(fd, "sec_get_thl_list");
        if (rc == 0) rc = urc;
    }
    sec__close_file(&fd);
    free(path);
    if (rc) return rc;
    *len = img.size();
    *buf = static_cast<unsigned char *>(malloc(img.size() ? img.size() : 1));
    if (*buf == nullptr) return sec__no_memory("sec_get_thl_list", img.size());
    if (!img.empty()) memcpy(*buf, img.data(), img.size());
    return 0;
}
