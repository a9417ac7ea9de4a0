// Files of the host identity: names, opening, locks, writes, the key files
// and the code-set converters.
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "has_int.h"

namespace {

const char *const kDefaults[3] = {"/var/pv/cfg/pv_has.qkf", "/var/pv/cfg/pv_has.pkf",
                                  "/var/pv/cfg/pv_has.thl"};
const char *const kEnv[3] = {"PVSEC_TESTING_PVTK_FILE", "PVSEC_TESTING_PUBK_FILE",
                             "PVSEC_TESTING_THL_FILE"};
std::mutex names_lock;
std::string names[3];  // set by the daemon; empty = environment or default

std::mutex conv_lock;  // serialises the first use of the converters
cu_iconv_t *hto_utf8_hdl = nullptr;
cu_iconv_t *hfrom_utf8_hdl = nullptr;

long wall_seconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}
sec__seconds_fn lock_clock = wall_seconds;

int resolve(int which, char **out, const char *routine) {
    if (out == nullptr || *out != nullptr) return sec__bad_param(routine, 2, 0, SEC_HAS_INTERNAL);
    std::string name;
    {
        std::lock_guard<std::mutex> g(names_lock);
        name = names[which];
    }
    if (name.empty()) {
        const char *e = getenv(kEnv[which]);
        name = e != nullptr ? e : kDefaults[which];
    }
    // A longer name would be cut into another path: refuse it.
    if (name.size() > SEC_NAME_MAX)
        return sec__bad_param(routine, 1, unsigned(name.size()), SEC_HAS_INTERNAL);
    char *buf = static_cast<char *>(calloc(1, SEC_NAME_MAX + 1));
    if (buf == nullptr) return sec__no_memory(routine, SEC_NAME_MAX + 1);
    memcpy(buf, name.data(), name.size());
    *out = buf;
    return 0;
}

int map_errno(int err, const char *call, const char *path, const char *caller) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
            return sec__set_error(SEC_HAS_FILE, 17, path, 292, err);
        case EACCES:
        case EPERM:
        case EROFS:
            return sec__set_error(SEC_HAS_ACCESS, 17, path, 292, err);
        case ENOMEM:
            return sec__no_memory(call, 0);
        default:
            return sec__internal(call, err, caller);
    }
}

int lock(int fd, short type, const char *routine) {
    const char *what = type == F_RDLCK ? "fcntl(F_RDLCK)" : "fcntl(F_WRLCK)";
    if (fd < 0) return sec__bad_param(routine, 1, unsigned(fd), SEC_HAS_INTERNAL);
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    long start = lock_clock();
    for (;;) {
        if (fcntl(fd, F_SETLK, &fl) == 0) return 0;
        int err = errno;
        if (err != EAGAIN && err != EACCES && err != EINTR)
            return sec__internal(what, err, routine);
        if (lock_clock() - start > 1) return sec__set_error(SEC_HAS_LOCK, 37);
        usleep(31);
    }
}

}  // namespace

extern "C" void sec__set_lock_clock(sec__seconds_fn fn) { lock_clock = fn ? fn : wall_seconds; }

extern "C" int sec_set_host_file_names(const char *private_file, const char *public_file,
                                       const char *thl_file) {
    const char *in[3] = {private_file, public_file, thl_file};
    for (int i = 0; i < 3; i++)
        if (in[i] != nullptr && strlen(in[i]) > SEC_NAME_MAX)
            return sec__bad_param("sec_set_host_file_names", i + 1, unsigned(strlen(in[i])),
                                  SEC_HAS_BAD_PARAM);
    std::lock_guard<std::mutex> g(names_lock);
    for (int i = 0; i < 3; i++) names[i] = in[i] != nullptr ? in[i] : "";
    return cu_set_no_error_1();
}

extern "C" int sec__get_keyfile_name(int selector, char **name) {
    if (selector != SEC_HAS_PRIVATE_KEY && selector != SEC_HAS_PUBLIC_KEY)
        return sec__bad_param("sec__get_keyfile_name", 1, unsigned(selector), SEC_HAS_INTERNAL);
    return resolve(selector - 1, name, "sec__get_keyfile_name");
}

extern "C" int sec__get_thl_filename(char **name) {
    return resolve(2, name, "sec__get_thl_filename");
}

extern "C" int sec__test_file(const char *path) {
    if (path == nullptr || *path == 0)
        return sec__bad_param("sec__test_file", 1, 0, SEC_HAS_INTERNAL);
    struct stat st;
    if (stat(path, &st) == 0) return 0;
    int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP)
        return sec__set_error(SEC_HAS_FILE, 17, path, 292, err);
    if (err == EACCES) return sec__set_error(SEC_HAS_ACCESS, 17, path, 292, err);
    if (err == ENOMEM) return sec__no_memory("stat", 0);
    return sec__internal("stat", err, "sec__test_file");
}

extern "C" int sec__open_file(const char *path, int write, int *fd) {
    if (fd == nullptr) return sec__bad_param("sec__open_file", 3, 0, SEC_HAS_INTERNAL);
    *fd = -1;
    int rc = sec__test_file(path);
    if (rc) return rc;
    int d = open(path, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (d < 0) return map_errno(errno, "open", path, "sec__open_file");
    *fd = d;
    return 0;
}

extern "C" void sec__close_file(int *fd) {
    if (fd != nullptr && *fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

extern "C" int sec__readlock_file(int fd, const char *routine) {
    return lock(fd, F_RDLCK, routine);
}
extern "C" int sec__writelock_file(int fd, const char *routine) {
    return lock(fd, F_WRLCK, routine);
}

extern "C" int sec__unlock_file(int fd, const char *routine) {
    if (fd < 0) return sec__bad_param(routine, 1, unsigned(fd), SEC_HAS_INTERNAL);
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &fl) != 0)
        if (errno != EINTR) return sec__internal("fcntl(F_UNLCK)", errno, routine);
    return 0;
}

extern "C" int sec__change_file_perms(const char *path, int mode) {
    int rc = sec__test_file(path);
    if (rc) return rc;
    if (chmod(path, mode_t(mode)) == 0) return 0;
    return map_errno(errno, "chmod", path, "sec__change_file_perms");
}

extern "C" int sec__read_full(int fd, void *buf, size_t len, size_t *got) {
    auto *p = static_cast<char *>(buf);
    *got = 0;
    while (*got < len) {
        ssize_t n = read(fd, p + *got, len - *got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        *got += size_t(n);
    }
    return 0;
}

extern "C" int sec__write_to_file(int fd, const void *buf, size_t len, const char *file) {
    auto *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno == ENOSPC)
                return sec__set_error(SEC_HAS_FILE, 19, "sec__write_to_file", file);
            return sec__internal("write", errno, "sec__write_to_file");
        }
        p += n;
        len -= size_t(n);
    }
    return 0;
}

extern "C" int sec__record_hostid_token(sec_buffer_t token, const char *file, int fd) {
    if (token == nullptr || token->value == nullptr || token->length < 8)
        return sec__bad_param("sec__record_hostid_token", 1, 0, SEC_HAS_INTERNAL);
    if (fd < 0)
        return sec__bad_param("sec__record_hostid_token", 3, unsigned(fd), SEC_HAS_INTERNAL);
    auto *v = static_cast<const unsigned char *>(token->value);
    uint32_t head[3];
    head[0] = sec__get_be(v);
    head[1] = sec__get_be(v + 4);
    head[2] = uint32_t(token->length) - 8;
    if (lseek(fd, 0, SEEK_SET) < 0)
        return sec__internal("lseek", errno, "sec__record_hostid_token");
    int rc = sec__write_to_file(fd, head, sizeof head, file);
    if (rc == 0) rc = sec__write_to_file(fd, v + 8, head[2], file);
    return rc;
}

namespace {

int open_conv(const char *codeset, pv_uint32_t flags, cu_iconv_t **out) {
    for (int attempt = 0; attempt < 5; attempt++) {
        int rc = cu_iconv_open_1(codeset, flags, out);
        if (rc == 0) return 0;
        if (rc == 15) return sec__no_memory("cu_iconv_open", 20);
        if (rc == 17) return sec__internal("cu_iconv_open", rc, "sec__setup_utf8_hdls");
        if (rc == 18)
            return sec__set_error(SEC_HAS_CONVERSION, 14, "sec__setup_utf8_hdls", codeset);
    }
    return sec__set_error(SEC_HAS_CONVERSION, 15, "sec__setup_utf8_hdls");
}

int conv(cu_iconv_t *cd, const char *in, char **out, const char *routine) {
    if (in == nullptr || out == nullptr) return sec__bad_param(routine, 1, 0, SEC_HAS_INTERNAL);
    size_t in_len = 0, out_len = 0;
    char *res = nullptr;
    int rc = cu_iconv_str_1(cd, 0, in, &in_len, &res, &out_len);
    if (rc == 0) {
        *out = res;
        return 0;
    }
    if (rc == 15) return sec__no_memory(routine, strlen(in) + 1);
    if (rc == 17 || rc == 20) return sec__internal("cu_iconv_str", rc, routine);
    return sec__set_error(SEC_HAS_CONVERSION, 16, routine);
}

}  // namespace

extern "C" int sec__setup_utf8_hdls(void) {
    std::lock_guard<std::mutex> g(conv_lock);
    if (hto_utf8_hdl != nullptr && hfrom_utf8_hdl != nullptr) return 0;
    setlocale(LC_ALL, nullptr);
    const char *codeset = nl_langinfo(CODESET);
    if (hto_utf8_hdl == nullptr) {
        int rc = open_conv(codeset, 0, &hto_utf8_hdl);
        if (rc) return rc;
    }
    if (hfrom_utf8_hdl == nullptr) {
        int rc = open_conv(codeset, CU_ICONV_TO_CLIENT, &hfrom_utf8_hdl);
        if (rc) {
            cu_iconv_close_1(hto_utf8_hdl);
            hto_utf8_hdl = nullptr;
            return rc;
        }
    }
    return 0;
}

extern "C" void sec__close_utf8_hdls(void) {
    std::lock_guard<std::mutex> g(conv_lock);
    if (hto_utf8_hdl) cu_iconv_close_1(hto_utf8_hdl);
    if (hfrom_utf8_hdl) cu_iconv_close_1(hfrom_utf8_hdl);
    hto_utf8_hdl = hfrom_utf8_hdl = nullptr;
}

extern "C" int sec__conv_str_to_utf8(const char *in, char **out) {
    int rc = sec__setup_utf8_hdls();
    return rc ? rc : conv(hto_utf8_hdl, in, out, "sec__conv_str_to_utf8");
}

extern "C" int sec__conv_utf8_to_str(const char *in, char **out) {
    int rc = sec__setup_utf8_hdls();
    return rc ? rc : conv(hfrom_utf8_hdl, in, out, "sec__conv_utf8_to_str");
}
