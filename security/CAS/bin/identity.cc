// Host identity start-up: the key files and the trusted host list.
#include "identity.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <libgen.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pv/has.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cas_int.h"
#include "has_int.h"
#include "pvcasd_unit.h"

namespace {

// Passed with each error-log entry written from here, together with the source file name and line.
constexpr char kVersion[] = "1.1";
// The leading arguments of the feb_ logging calls. It has to be a macro so that __LINE__ is the
// line of the call and not of one shared helper.
#define FEB &cas__fid, __FILE__, kVersion, __LINE__

// Null lets each step go straight to the system call. step() reads this and io_hook_arg on each
// call, so a new hook takes effect from the next step.
cas_io_hook io_hook = nullptr;
void *io_hook_arg = nullptr;
enum Op { kOpen = 0, kWrite = 1, kSync = 2, kRename = 4 };

// 0, or the errno value the hook fails this step with (errno is set too).
int step(Op op, const std::string &path) {
    // Setting errno as a real system call would lets callers handle a failure from the hook and
    // one from the kernel through the same errno switch.
    int err = io_hook ? io_hook(io_hook_arg, op, path.c_str()) : 0;
    if (err) errno = err;
    return err;
}

// O_EXCL makes this fail with EEXIST when anything already bears the name, a symbolic link
// included, so callers first remove their stale temporary file. The mode is still cut by the
// umask; the exact one is set later with fchmod.
int open_new(const std::string &path, mode_t mode) {
    if (step(kOpen, path)) return -1;
    return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int sync_fd(int fd, const std::string &path) { return step(kSync, path) ? -1 : fsync(fd); }

// The hook is told the final name, not the ".tmp" one.
int rename_to(const std::string &from, const std::string &to) {
    return step(kRename, to) ? -1 : rename(from.c_str(), to.c_str());
}

// dirname may write into its argument, so it gets a copy; the result is turned into a string of
// its own before the copy goes away. "/a/b/key" gives "/a/b", and a bare "key" gives ".".
std::string dir_of(const std::string &path) {
    std::string copy = path;
    return dirname(copy.data());
}

// The cut keeps the result within 4091 + 4 = 4095 characters, which with the closing NUL fills
// 4096 bytes. Shorter paths just gain the suffix.
std::string tmp_of(const std::string &path) { return path.substr(0, 4091) + ".tmp"; }

// Message number of a 2651-1xx id.
constexpr int msg1(int id) { return id - 75; }

int internal(const char *function, int rc, const char *caller) {
    return cas__set_error(CAS_E_INTERNAL, msg1(118), function, rc, caller);
}

// The result is dropped on purpose: the file is often not there, and that is as good as removed.
void remove_file(const std::string &path) { unlink(path.c_str()); }

// Writes the file's data and then its directory's entry to the disk.
void sync_dir_of(const std::string &path) {
    // Only the directory is synced here, so that a rename or removal in it lasts; a file's own
    // data must have been synced before its rename. Failures are not reported to the caller.
    std::string dir = dir_of(path);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    sync_fd(fd, dir);
    close(fd);
}

// --- Stage 1: keys provided from outside ---

int test_ssh_keyfile(const std::string &path) {
    // Keys from outside are never made here, so a missing file is an error just like an unreadable
    // one, whereas test_keyfile takes it as an answer. The log entry names the file, the error set
    // for the caller its directory.
    int rc = sec__test_file(path.c_str());
    switch (rc) {
        case 0:
            return 0;
        case SEC_HAS_NO_MEMORY:
            feb_ERRID_KEYF_STAT_ER(FEB, path.c_str(), "sec__test_file", rc);
            return cas__set_error(CAS_E_CONFIG, msg1(111), dir_of(path).c_str());
        case SEC_HAS_ACCESS:
        case SEC_HAS_FILE:
            feb_ERRID_KEYF_ACC_ER(FEB, path.c_str());
            return cas__set_error(CAS_E_CONFIG, msg1(110), dir_of(path).c_str());
        case SEC_HAS_INTERNAL:
            feb_ERRID_CASD_INT_ER(FEB, "cas__test_ssh_keyfiles");
            return CAS_E_INTERNAL;
        default:
            return rc;
    }
}

// --- Stage 2: what the key files say ---

enum class Found { kPresent, kMissing };

// 0 with *found, or the failure.
int test_keyfile(const std::string &path, Found *found) {
    // *found is written only when 0 is returned, so callers must look at the result first.
    int rc = sec__test_file(path.c_str());
    switch (rc) {
        case 0:
            *found = Found::kPresent;
            return 0;
        case SEC_HAS_FILE:
            *found = Found::kMissing;
            return 0;
        case SEC_HAS_NO_MEMORY:
            feb_ERRID_KEYF_STAT_ER(FEB, path.c_str(), "sec__test_file", rc);
            return cas__set_error(CAS_E_CONFIG, msg1(111), dir_of(path).c_str());
        case SEC_HAS_ACCESS:
            feb_ERRID_KEYF_ACC_ER(FEB, path.c_str());
            return cas__set_error(CAS_E_CONFIG, msg1(110), dir_of(path).c_str());
        default:
            feb_ERRID_ARG_INT_ER(FEB, "cas__test_hba_keyfiles");
            return CAS_E_INTERNAL;
    }
}

// 0 with *make_keys set when a new pair is needed.
int classify_keyfiles(const cas_config &cfg, bool *make_keys) {
    *make_keys = false;
    // q is the private file and p the public one, and the names ending in t stand for their
    // temporary files. The decision rests on which of them exist; the contents of the files are
    // not compared here.
    const std::string &q = cfg.private_key_file, &p = cfg.public_key_file;
    Found fq, fp, fqt, fpt;
    int rc = test_keyfile(q, &fq);
    if (rc == 0) rc = test_keyfile(p, &fp);
    if (rc) return rc;
    // Of the temporary files only an internal failure counts.
    for (auto [path, out] : {std::pair{tmp_of(q), &fqt}, std::pair{tmp_of(p), &fpt}}) {
        // A temporary file that exists but cannot be read counts as missing, since it cannot stop
        // a start by itself.
        int t = sec__test_file(path.c_str());
        if (t == SEC_HAS_INTERNAL || t == SEC_HAS_BAD_PARAM) {
            feb_ERRID_ARG_INT_ER(FEB, "cas__test_hba_keyfiles");
            return CAS_E_INTERNAL;
        }
        *out = t == 0 ? Found::kPresent : Found::kMissing;
    }
    // The tests may have left an error behind for a file that is merely absent, which is no
    // failure at this point.
    cu_set_no_error_1();
    if (fq == Found::kMissing && fp == Found::kMissing) {
        remove_file(tmp_of(q));
        remove_file(tmp_of(p));
        *make_keys = true;
        return 0;
    }
    // A public file alone cannot be completed, because the private half cannot be derived from it.
    // Nothing is removed, and the administrator has to settle it.
    if (fq == Found::kMissing) {
        feb_ERRID_KEYF_CFG_ER(FEB, p.c_str());
        return cas__set_error(CAS_E_CONFIG, msg1(122), dir_of(p).c_str());
    }
    // create_keyfiles finishes both temporary files before it renames either, so a private file
    // with no trace of a public one is not a creation cut off between the renames. It may be a key
    // in use and is left alone.
    if (fp == Found::kMissing && fpt == Found::kMissing) {
        feb_ERRID_KEYF_CFG_ER(FEB, p.c_str());
        return cas__set_error(CAS_E_CONFIG, msg1(121), dir_of(p).c_str());
    }
    if (fp == Found::kMissing) {
        // A creation cut off between its two renames: start over.
        remove_file(q);
        // The private file has to go before this one. If the start is cut off between the two
        // removals, the next one finds neither key file and makes a pair; in the other order it
        // would find a lone private file and stop with a configuration error.
        remove_file(tmp_of(p));
        sync_dir_of(q);
        *make_keys = true;
    }
    return 0;
}

// --- Stage 3: a new pair ---

struct KeyFile {
    bool is_private;
    std::string path, tmp;
    // Stays -1 until the open succeeds; the clean-up closes only what is 0 or above.
    int fd = -1;
    // Set only when our own open made the temporary file, so that the clean-up does not delete one
    // that somebody else created under the same name.
    bool created = false;
};

// open and rename failures of a key file, by errno.
int keyfile_errno(const KeyFile &k, int err, const char *routine) {
    // Shared by the open and the rename step. Each group of errno values has one message for the
    // private and the next for the public file: EACCES on the public file gives id 113, which is
    // message 113 - 75 = 38.
    std::string dir = dir_of(k.path);
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case EROFS:
        case ELOOP:
            if (k.is_private)
                feb_ERRID_KEYF_QDIR_ER(FEB, k.path.c_str());
            else
                feb_ERRID_KEYF_PDIR_ER(FEB, k.path.c_str());
            return cas__set_error(CAS_E_CONFIG, msg1(k.is_private ? 116 : 117), dir.c_str());
        case EACCES:
            if (k.is_private)
                feb_ERRID_KEYF_QCREA_ER(FEB, k.path.c_str());
            else
                feb_ERRID_KEYF_PCREA_ER(FEB, k.path.c_str());
            return cas__set_error(CAS_E_CONFIG, msg1(k.is_private ? 112 : 113), dir.c_str());
        case ENOSPC:
            if (k.is_private)
                feb_ERRID_KEYF_QSPC_ER(FEB, k.path.c_str());
            else
                feb_ERRID_KEYF_PSPC_ER(FEB, k.path.c_str());
            return cas__set_error(CAS_E_CONFIG, msg1(k.is_private ? 114 : 115), dir.c_str());
        default:
            feb_ERRID_CASD_INT_ER_full(FEB, routine, err, "cas__create_init_hba_keyfiles");
            return internal(routine, err, "cas__create_init_hba_keyfiles");
    }
}

// Turns the library's codes into CAS ones, logging each library failure. The caller releases
// whatever tokens were handed out, also after a failure.
int generate(pv_uint32_t method, sec_buffer_t *priv, sec_buffer_t *pub) {
    if (method != SEC_HAS_RSA512 && method != SEC_HAS_RSA1024)
        return cas__set_error(CAS_E_BADARG, msg1(120), method);
    int rc = sec_generate_rsa_localhost_token(method, priv, pub);
    if (rc == SEC_HAS_BAD_PARAM) {
        feb_ERRID_ARG_INT_ER(FEB, "cas__hba_gen_keys");
        return CAS_E_INTERNAL;
    }
    if (rc == SEC_HAS_NO_MEMORY) {
        feb_ERRID_HID_MEM_ERR(FEB, "cas__hba_gen_keys");
        return CAS_E_NOMEM;
    }
    if (rc != 0) {
        feb_ERRID_CASD_INT_ER(FEB, "cas__hba_gen_keys");
        return CAS_E_INTERNAL;
    }
    return 0;
}

int write_keyfile(KeyFile &k, sec_buffer_t token) {
    int rc;
    // A hook failure with ENOSPC is given the code that the library uses for a failed write, so
    // both end in the same "no space" report below.
    if (step(kWrite, k.tmp) == 0)
        rc = sec__record_hostid_token(token, k.tmp.c_str(), k.fd);
    else
        rc = errno == ENOSPC ? SEC_HAS_FILE : internal("write", errno, "sec__write_to_file");
    if (rc == SEC_HAS_FILE) {
        if (k.is_private)
            feb_ERRID_KEYF_QSPC_ER(FEB, k.path.c_str());
        else
            feb_ERRID_KEYF_PSPC_ER(FEB, k.path.c_str());
        return cas__set_error(CAS_E_CONFIG, msg1(k.is_private ? 114 : 115), dir_of(k.path).c_str());
    }
    if (rc != 0) {
        feb_ERRID_CASD_INT_ER(FEB, "cas__create_init_hba_keyfiles");
        // SEC_HAS_BAD_PARAM is passed up unchanged because cas__setup_has turns it into
        // CAS_E_INTERNAL for all stages.
        return rc == SEC_HAS_BAD_PARAM ? SEC_HAS_BAD_PARAM : CAS_E_INTERNAL;
    }
    // The bytes reach the disk before the name does.
    if (fchmod(k.fd, k.is_private ? 0400 : 0444) != 0)
        return internal("fchmod", errno, "cas__create_init_hba_keyfiles");
    // Syncing after fchmod puts the final mode on the disk along with the data.
    if (sync_fd(k.fd, k.tmp) != 0) return internal("fsync", errno, "cas__create_init_hba_keyfiles");
    return 0;
}

// The steps run over both files in turn: open, lock, write, then rename. No rename happens until
// both temporary files are complete and synced, and classify_keyfiles relies on that to recognise
// an interrupted creation. Once rc is not 0 the remaining steps are skipped, but the release and
// close loops still run.
int create_keyfiles(const cas_config &cfg) {
    KeyFile keys[2] = {{true, cfg.private_key_file, tmp_of(cfg.private_key_file)},
                       {false, cfg.public_key_file, tmp_of(cfg.public_key_file)}};
    // Leftovers of an earlier start would make the exclusive open fail.
    for (KeyFile &k : keys) remove_file(k.tmp);
    sec_buffer_t tokens[2] = {nullptr, nullptr};
    int rc = generate(cfg.keygen_method, &tokens[0], &tokens[1]);
    for (KeyFile &k : keys) {
        if (rc) break;
        // The owner needs write permission only while the file is filled; write_keyfile then
        // lowers the modes to 0400 and 0444. The private file is closed to others from its first
        // moment.
        k.fd = open_new(k.tmp, k.is_private ? 0600 : 0644);
        if (k.fd < 0)
            rc = errno == EEXIST ? 1 : keyfile_errno(k, errno, "open");
        else
            k.created = true;
    }
    for (KeyFile &k : keys) {
        if (rc) break;
        rc = sec__writelock_file(k.fd, "cas__create_init_hba_keyfiles");
        if (rc == SEC_HAS_LOCK) {
            if (k.is_private)
                feb_ERRID_KEYF_QLCK_ER(FEB, k.path.c_str());
            else
                feb_ERRID_KEYF_PLCK_ER(FEB, k.path.c_str());
        } else if (rc != 0) {
            feb_ERRID_CASD_INT_ER(FEB, "cas__create_init_hba_keyfiles");
        }
    }
    for (int i = 0; i < 2 && rc == 0; ++i) rc = write_keyfile(keys[i], tokens[i]);
    // The tokens hold key material and are released whether or not they were written.
    for (sec_buffer_t &t : tokens)
        if (t) sec_release_host_token(&t);
    for (KeyFile &k : keys) {
        if (k.fd >= 0) {
            if (rc == 0) sec__unlock_file(k.fd, "cas__create_init_hba_keyfiles");
            close(k.fd);
        }
        // Nothing half-made stays under our own temporary names.
        if (rc != 0 && k.created) remove_file(k.tmp);
    }
    if (rc != 0) return rc;
    // Both renames are tried even when the first fails, and the first failure is the one reported.
    int first = 0;
    for (KeyFile &k : keys) {
        if (rename_to(k.tmp, k.path) != 0 && first == 0)
            first = keyfile_errno(k, errno, "cas__rename_has_keyfile");
    }
    if (first != 0) {
        // One renamed file without its partner is useless, so both names are cleared and the next
        // start finds neither and makes a fresh pair. No older key is lost: both final names were
        // free before the renames.
        for (KeyFile &k : keys) {
            remove_file(k.tmp);
            remove_file(k.path);
        }
    }
    // Runs after a failure too, so that the removals also reach the disk.
    for (KeyFile &k : keys) sync_dir_of(k.path);
    return first;
}

// --- Stage 4: a new trusted host list ---

int thl_create_errno(const std::string &path, int err) {
    std::string dir = dir_of(path);
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case EROFS:
        case ELOOP:
            feb_ERRID_THL_DIR_ER(FEB, path.c_str());
            return cas__set_error(CAS_E_CONFIG, msg1(126), dir.c_str());
        case EACCES:
            feb_ERRID_THL_CREAT_ER(FEB, path.c_str());
            return cas__set_error(CAS_E_CONFIG, msg1(124), dir.c_str());
        case ENOSPC:
            feb_ERRID_THL_SPC_ER(FEB, path.c_str());
            return cas__set_error(CAS_E_CONFIG, msg1(125), dir.c_str());
        default:
            feb_ERRID_CASD_INT_ER_full(FEB, "open", err, "cas__create_init_hba_thlfile");
            return internal("open", err, "cas__create_init_hba_thlfile");
    }
}

int public_token(const cas_config &cfg, sec_buffer_t *token) {
    // Each failure is logged here, but the library's own code is returned unchanged. The key is
    // read through the file names last given to sec_set_host_file_names, so this must run while
    // they point at the real key files.
    int rc = sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, token);
    const char *file = cfg.public_key_file.c_str();
    switch (rc) {
        case 0:
            return 0;
        case SEC_HAS_BAD_PARAM:
            feb_ERRID_ARG_INT_ER(FEB, "cas__create_init_hba_thlfile");
            break;
        case SEC_HAS_NO_MEMORY:
            feb_ERRID_KEYF_STAT_ER(FEB, file, "sec_get_localhost_token", rc);
            break;
        case SEC_HAS_ACCESS:
            feb_ERRID_KEYF_ACC_ER(FEB, file);
            break;
        case SEC_HAS_FILE:
            feb_ERRID_KEYF_CFG_ER(FEB, file);
            break;
        case SEC_HAS_CONVERSION:
            feb_ERRID_I18N_MEM_ERR(FEB, "cas__create_init_hba_thlfile");
            break;
        case SEC_HAS_LOCK:
            feb_ERRID_KEYF_PLCK_ER(FEB, file);
            break;
        default:
            feb_ERRID_CASD_INT_ER(FEB, "cas__create_init_hba_thlfile");
            break;
    }
    return rc;
}

// Trusts the local host under the name of every IPv4 address that resolves.
int record_local_host(sec_buffer_t token) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        // Saved at once, because the logging call may change errno.
        int err = errno;
        cas__log_failure(cas__fid, nullptr, __FILE__, __LINE__, kVersion,
                         "getifaddrs failed with errno %d in cas__record_hba_thl_entry", err);
        return cas__set_error(CAS_E_SOCKET, msg1(118), "getifaddrs", err,
                              "cas__record_hba_thl_entry");
    }
    int rc = 0;
    for (ifaddrs *i = list; i != nullptr && rc == 0; i = i->ifa_next) {
        // getifaddrs lists interfaces without an address with a null ifa_addr.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        char host[NI_MAXHOST];
        // NI_NAMEREQD makes an unresolvable address fail instead of coming back as its numeric
        // text, which would otherwise be stored as a host name.
        if (getnameinfo(i->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                        NI_NAMEREQD) != 0)
            continue;  // an address without a name adds nothing
        // Goes into whichever list file the library is currently pointed at, here the temporary
        // one. The first failure ends the loop.
        rc = sec_store_host_token(host, token);
    }
    freeifaddrs(list);
    return rc;
}

// The list is filled under its ".tmp" name and renamed into place, so that
// a start cut off while filling it never leaves a list that lacks the local
// host.
int create_thl(const cas_config &cfg) {
    const std::string &path = cfg.thl_file;
    const std::string tmp = tmp_of(path);
    struct stat st;
    // lstat does not follow links, so even a dangling link counts as existing and is not replaced.
    // The 1 is returned without an error being set here.
    if (lstat(path.c_str(), &st) == 0) return 1;
    remove_file(tmp);
    int fd = open_new(tmp, 0644);
    if (fd < 0) return errno == EEXIST ? 1 : thl_create_errno(path, errno);
    int rc = fchmod(fd, 0444) == 0 ? 0 : internal("fchmod", errno, "cas__create_init_hba_thlfile");
    close(fd);
    sec_buffer_t token = nullptr;
    if (rc == 0) rc = public_token(cfg, &token);
    if (rc == 0) {
        // The library stores hosts only in the list it was told of, so it is pointed at the
        // temporary file for the filling. The names hold for the library as a whole, hence they
        // are put back whether or not the filling worked.
        rc = sec_set_host_file_names(cfg.private_key_file.c_str(), cfg.public_key_file.c_str(),
                                     tmp.c_str());
        if (rc == 0) rc = record_local_host(token);
        sec_set_host_file_names(cfg.private_key_file.c_str(), cfg.public_key_file.c_str(),
                                path.c_str());
    }
    if (token) sec_release_host_token(&token);
    if (rc == 0) {
        // The library filled the file by name and our first descriptor is closed, so it is opened
        // again for the sync. fsync covers the whole file, whoever wrote it, and a read-only
        // descriptor is enough.
        fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || sync_fd(fd, tmp) != 0)
            rc = internal("fsync", errno, "cas__create_init_hba_thlfile");
        if (fd >= 0) close(fd);
    }
    if (rc == 0 && rename_to(tmp, path) != 0) rc = thl_create_errno(path, errno);
    if (rc != 0) {
        remove_file(tmp);
        return rc;
    }
    sync_dir_of(path);
    return 0;
}

// With keys from outside, only the two key files are tested; none is made and the trusted host
// list is not looked at. Otherwise the keys come first, because a new list needs the public key.
int setup(const cas_config &cfg) {
    if (cfg.using_ssh_keys) {
        int rc = test_ssh_keyfile(cfg.private_key_file);
        return rc ? rc : test_ssh_keyfile(cfg.public_key_file);
    }
    bool make_keys = false;
    int rc = classify_keyfiles(cfg, &make_keys);
    if (rc == 0 && make_keys) rc = create_keyfiles(cfg);
    if (rc) return rc;
    rc = sec__test_file(cfg.thl_file.c_str());
    switch (rc) {
        // An existing list is kept as it is, even if the key pair was made just now.
        case 0:
            return cu_set_no_error_1();
        case SEC_HAS_FILE:
            return create_thl(cfg);
        case SEC_HAS_ACCESS:
            feb_ERRID_THL_ACC_ER(FEB, cfg.thl_file.c_str());
            return cas__set_error(CAS_E_CONFIG, msg1(123), dir_of(cfg.thl_file).c_str());
        default:
            feb_ERRID_CASD_INT_ER(FEB, "cas__setup_has");
            return rc;  // the test's own code
    }
}

}  // namespace

void cas__set_identity_io_hook(cas_io_hook hook, void *arg) {
    io_hook = hook;
    io_hook_arg = arg;
}

// The file names must be set before any stage runs, since the token calls take no paths. Later
// stages may change them for a while but leave these in force.
int cas__setup_has(const cas_config &cfg) {
    // The library reads and stores through the same files that are made here.
    int rc = sec_set_host_file_names(cfg.private_key_file.c_str(), cfg.public_key_file.c_str(),
                                     cfg.thl_file.c_str());
    if (rc == 0) rc = setup(cfg);
    if (rc == SEC_HAS_BAD_PARAM) {
        feb_ERRID_ARG_INT_ER(FEB, "cas__setup_has");
        return CAS_E_INTERNAL;
    }
    return rc;
}
