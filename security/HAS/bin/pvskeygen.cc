// pvskeygen: generates the local host's key pair, lists the methods and
// prints the local host identifier.
//
// New key files are written to temporary files beside them and renamed into
// place (public file removed, private renamed, public renamed), so a crash
// leaves states the daemon's start-up knows how to repair, never a torn key.
// The key files may lie in a folder another user can change: an existing
// key file is opened once, without following a link, and every later step
// acts on that descriptor; only this run's own temporary files are renamed,
// and nothing is changed by its name.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cmd_msg.h"
#include "has_int.h"

using namespace pv::has;

namespace {

constexpr size_t kMaxValue = 4095;

struct KeyFile {
    const char *path;
    mode_t rest, writable;
    int exists_msg, priv_msg, nospace_msg, config_msg, lock_msg;
    int fd = -1;  // the existing key file, locked
    bool existed = false;
    std::string tmp;
    int tmp_fd = -1;      // this run's temporary file, open until it is renamed
    struct stat held {};  // what fd holds
    struct stat made {};  // what tmp_fd holds
};

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name still holds the file st describes.
bool holds(const std::string &name, const struct stat &st) {
    struct stat now;
    return lstat(name.c_str(), &now) == 0 && same_file(now, st);
}

int usage_error(int index, const char *a = nullptr, const char *b = nullptr) {
    if (index) say(stderr, index, a, b);
    say(stderr, 1);
    return 4;
}

int unexpected(const char *routine, int status, const char *caller, int rc) {
    say(stderr, 35, routine, status, caller);
    return rc;
}

// Releases a key file and removes the temporary file this run made, if its
// name still holds it. The existing file rests already: its mode was set
// back through its descriptor as soon as it was opened.
void restore(KeyFile &k) {
    if (k.fd >= 0) {
        sec__unlock_file(k.fd, "pvskeygen_open_and_lock_kfiles");
        sec__close_file(&k.fd);
    }
    if (!k.tmp.empty() && holds(k.tmp, k.made)) unlink(k.tmp.c_str());
    k.tmp.clear();
    sec__close_file(&k.tmp_fd);
}

// Opens the existing key file once, without following a link and without
// waiting for a writer (a FIFO named as the key file must not hold the
// run), and makes sure through the descriptor that it is a regular file.
// 0 or an errno; EINVAL for a file of another kind.
int open_existing(KeyFile &k, int flags) {
    int d = open(k.path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (d < 0) return errno;
    if (fstat(d, &k.held) != 0) {
        int err = errno;
        close(d);
        return err;
    }
    if (!S_ISREG(k.held.st_mode)) {
        close(d);
        return EINVAL;
    }
    k.fd = d;
    return 0;
}

// The lock needs a descriptor open for writing. A caller other than root
// may open its key file so only while it is writable: the descriptor for
// writing is opened through the checked one (its entry in /proc/self/fd is
// that file, whatever the name holds by now), and the file rests again at
// once, so that a run killed later leaves it 0400 or 0444. 0 or an errno;
// ESTALE when the new descriptor is another file.
int reopen_writable(KeyFile &k) {
    if (fchmod(k.fd, k.writable) != 0) return errno;
    std::string self = "/proc/self/fd/" + std::to_string(k.fd);
    int w = open(self.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    int err = errno;
    fchmod(k.fd, k.rest);
    if (w < 0) return err;
    struct stat st;
    if (fstat(w, &st) != 0 || !same_file(st, k.held)) {
        close(w);
        return ESTALE;
    }
    close(k.fd);
    k.fd = w;
    return 0;
}

// Checks one key file and, when it exists and -f allows, opens and locks it
// so that no other writer runs meanwhile.
int open_keyfile(KeyFile &k, bool force) {
    for (int attempt = 0; attempt < 5; attempt++) {
        int rc = sec__test_file(k.path);
        if (rc == SEC_HAS_ACCESS) {
            say(stderr, k.priv_msg);
            return 12;
        }
        if (rc == SEC_HAS_FILE) return 0;  // created through the temporary file
        if (rc) return unexpected("sec__test_file", rc, "pvskeygen_open_keyfile", 23);
        if (!force) {
            say(stderr, k.exists_msg);
            return 4;
        }
        k.existed = true;
        bool root = geteuid() == 0;
        int err = open_existing(k, root ? O_RDWR : O_RDONLY);
        if (err == 0 && !root) err = reopen_writable(k);
        if (err != 0) sec__close_file(&k.fd);
        switch (err) {
            case 0:
                break;
            case ENOENT:  // it vanished, or another file came in its place
            case ENOTDIR:
            case ESTALE:
                continue;
            case EACCES:
            case EPERM:
            case EROFS:
                say(stderr, k.priv_msg);
                return 12;
            case ELOOP:  // a link, a FIFO, a folder: no key file to replace
            case EINVAL:
            case EISDIR:
            case ENXIO:
                say(stderr, k.config_msg, dir_of(k.path).c_str());
                return 21;
            default:
                return unexpected("open", err, "pvskeygen_open_keyfile", 23);
        }
        rc = sec__writelock_file(k.fd, "pvskeygen_open_and_lock_kfiles");
        if (rc == SEC_HAS_LOCK) {
            say(stderr, k.lock_msg);
            return 30;
        }
        if (rc) return unexpected("sec__writelock_file", rc, "pvskeygen_open_and_lock_kfiles", rc);
        // Another writer may have renamed a new pair in meanwhile: the
        // locked file must still be the one the name holds.
        if (!holds(k.path, k.held)) {
            sec__unlock_file(k.fd, "pvskeygen_open_and_lock_kfiles");
            sec__close_file(&k.fd);
            continue;
        }
        // Root's key file rests from now on as well; a file with other
        // names is some other file too, and keeps its mode.
        if (root && (k.held.st_mode & 07777) != k.rest && k.held.st_nlink == 1)
            fchmod(k.fd, k.rest);
        return 0;
    }
    return unexpected("sec__open_file", SEC_HAS_FILE, "pvskeygen_open_keyfile", 23);
}

// Writes the token to the synced temporary file beside the key file.
int write_temp(KeyFile &k, sec_buffer_t token) {
    // The daemon's start-up knows these names and repairs what a crash
    // between the renames leaves.
    k.tmp = std::string(k.path).substr(0, 4091) + ".tmp";
    unlink(k.tmp.c_str());  // left by an earlier crash
    // Made by this run, never a file or a link that was there.
    int fd = open(k.tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, k.writable);
    if (fd < 0) {
        int err = errno;
        k.tmp.clear();
        std::string dir = dir_of(k.path);
        switch (err) {
            case ENOENT:
            case ENOTDIR:
            case EROFS:
            case ELOOP:
                say(stderr, k.config_msg, dir.c_str());
                return 21;
            case EACCES:
                say(stderr, k.priv_msg);
                return 12;
            case ENOSPC:
                say(stderr, k.nospace_msg, dir.c_str());
                return 21;
            default:
                return unexpected("open", err, "pvskeygen_open_keyfile", 23);
        }
    }
    k.tmp_fd = fd;
    if (fstat(fd, &k.made) != 0)
        return unexpected("fstat", errno, "pvskeygen_make_hostid_keys", 23);
    int rc = sec__record_hostid_token(token, k.tmp.c_str(), fd);
    if (rc == 0 && (fchmod(fd, k.rest) != 0 || fsync(fd) != 0)) rc = -errno;
    if (rc == SEC_HAS_FILE) {
        say(stderr, k.nospace_msg, dir_of(k.path).c_str());
        return 21;
    }
    if (rc) return unexpected("sec__record_hostid_token", rc, "pvskeygen_make_hostid_keys", 23);
    return 0;
}

int make_keys(const char *method, bool force, const char *pub_path, const char *priv_path) {
    unsigned code = verify_method(method);
    if (code == 0) {
        say(stderr, 24, method);
        return 4;
    }
    sec_buffer_t priv = nullptr, pub = nullptr;
    int rc = sec_generate_rsa_localhost_token(code, &priv, &pub);
    if (rc == SEC_HAS_NO_MEMORY) {
        say(stderr, 36);
        return 6;
    }
    if (rc)
        return unexpected("sec_generate_rsa_localhost_token", rc,
                          "pvskeygen_gen_private_public_keys", 23);
    KeyFile q = {priv_path, 0400, 0600, 25, 27, 29, 31, 33, -1, false, {}};
    KeyFile p = {pub_path, 0444, 0644, 26, 28, 30, 32, 34, -1, false, {}};
    rc = open_keyfile(q, force);
    if (rc == 0) rc = open_keyfile(p, force);
    if (rc == 0) rc = write_temp(q, priv);
    if (rc == 0) rc = write_temp(p, pub);
    // Only this run's temporary files are renamed, and an existing key file
    // is removed only while its name still holds the file locked.
    if (rc == 0 && (!holds(q.tmp, q.made) || !holds(p.tmp, p.made) ||
                    (q.existed && !holds(q.path, q.held)) || (p.existed && !holds(p.path, p.held))))
        rc = unexpected("rename", ENOENT, "pvskeygen_make_hostid_keys", 23);
    if (rc == 0) {
        // Public first out, private in, public in: every crash point leaves
        // a pair the daemon repairs.
        if ((unlink(p.path) != 0 && errno != ENOENT) || rename(q.tmp.c_str(), q.path) != 0)
            rc = unexpected("rename", errno, "pvskeygen_make_hostid_keys", 23);
        else {
            q.tmp.clear();
            q.existed = false;
            if (!holds(p.tmp, p.made))
                rc = unexpected("rename", ENOENT, "pvskeygen_make_hostid_keys", 23);
            else if (rename(p.tmp.c_str(), p.path) != 0)
                rc = unexpected("rename", errno, "pvskeygen_make_hostid_keys", 23);
            else {
                p.tmp.clear();
                p.existed = false;
                int dfd = open(dir_of(p.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (dfd >= 0) {
                    fsync(dfd);
                    close(dfd);
                }
                if (dir_of(q.path) != dir_of(p.path)) {
                    dfd = open(dir_of(q.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    if (dfd >= 0) {
                        fsync(dfd);
                        close(dfd);
                    }
                }
            }
        }
    }
    restore(p);
    restore(q);
    sec_release_host_token(&priv);
    sec_release_host_token(&pub);
    return rc;
}

int print_host_token(const char *pub_path) {
    setenv("PVSEC_TESTING_PUBK_FILE", pub_path, 1);
    char *hex = nullptr, *method = nullptr;
    int rc = sec_print_localhost_token(&hex, &method);
    switch (rc) {
        case 0:
            fflush(stdout);
            say(stdout, 5, hex, method);
            break;
        case SEC_HAS_BAD_PARAM:
            rc = unexpected("sec_print_localhost_token", rc, "pvskeygen_print_host_token", 23);
            break;
        case SEC_HAS_NO_MEMORY:
            say(stderr, 36);
            break;
        case SEC_HAS_ACCESS:
            say(stderr, 28);
            break;
        case SEC_HAS_FILE:
            say(stderr, 38, dir_of(pub_path).c_str());
            break;
        case SEC_HAS_LOCK:
            say(stderr, 34);
            break;
        default:
            rc = unexpected("sec_print_localhost_token", rc, "pvskeygen_print_host_token", rc);
    }
    free(hex);
    free(method);
    return rc;
}

int run(int argc, char **argv) {
    if (argc < 2) return usage_error(20);
    bool d = false, f = false, i = false, n = false;
    const char *method = nullptr, *pub = nullptr, *priv = nullptr;
    int errors = 0, c;
    auto once = [&](bool seen, const char *name) {
        if (seen) {
            say(stderr, 21, name);
            errors++;
        }
        return !seen;
    };
    auto value = [&](const char *v) -> const char * {
        if (strlen(v) > kMaxValue) {  // refused, never cut into another path
            say(stderr, 23);
            errors++;
        }
        return v;
    };
    while ((c = getopt(argc, argv, "dfhim:np:q:")) != -1) {
        switch (c) {
            case 'd':
                if (once(d, "-d")) d = true;
                break;
            case 'f':
                if (once(f, "-f")) f = true;
                break;
            case 'i':
                if (once(i, "-i")) i = true;
                break;
            case 'n':
                if (once(n, "-n")) n = true;
                break;
            case 'm':
                if (once(method != nullptr, "-m")) method = value(optarg);
                break;
            case 'p':
                if (once(pub != nullptr, "-p")) pub = value(optarg);
                break;
            case 'q':
                if (once(priv != nullptr, "-q")) priv = value(optarg);
                break;
            case 'h':
                say(stdout, 1);
                return 0;
            default:
                say(stderr, 23);
                errors++;
        }
    }
    if (errors) return usage_error(0);
    if (!d && !i && !n) return usage_error(20);
    if (i && n) return usage_error(22, "-i", "-n");
    if (d && i) return usage_error(22, "-d", "-i");
    if (d && n) return usage_error(22, "-d", "-n");
    if (method == nullptr) method = "rsa1024";
    if (pub == nullptr) pub = "/var/pv/cfg/pv_has.pkf";
    if (priv == nullptr) priv = "/var/pv/cfg/pv_has.qkf";
    if (i) {
        say(stdout, 2);
        say(stdout, 3);
        say(stdout, 4, "rsa1024");
        return 0;
    }
    if (n) return make_keys(method, f, pub, priv);
    return print_host_token(pub);
}

}  // namespace

int main(int argc, char **argv) {
    open_msgcat();
    int rc = run(argc, argv);
    cu_set_no_error_1();  // the thread's error record goes with it
    return rc;
}
