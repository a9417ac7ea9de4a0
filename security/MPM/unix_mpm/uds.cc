// Who is at the other end of a UNIX-domain socket, and who a uid is.
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "unix_mpm.h"

namespace pv::unixmpm {

namespace {

// The group database is walked with one cursor per process.
pthread_mutex_t group_lock = PTHREAD_MUTEX_INITIALIZER;

// Limits the growth of the lookup buffers to about 1 MiB, so a lookup that keeps answering ERANGE
// ends as an error instead of an endless loop.
constexpr std::size_t kMaxBuffer = 1 << 20;

std::size_t first_size(int which) {
    // sysconf answers -1 when it has no fixed limit to report; 1024 is then only a first try, and
    // the callers grow it.
    long n = sysconf(which);
    return n > 0 ? static_cast<std::size_t>(n) : 1024;
}

// Calls lookup(buf, size) with a growing buffer while it answers ERANGE.
template <typename Fn>
int with_buffer(std::size_t size, std::string *buf, Fn lookup) {
    for (;;) {
        buf->assign(size, '\0');
        int rc = lookup(buf->data(), buf->size());
        // The size is checked after the call, so the cap itself is still tried: from 1024 the
        // sizes double up to 1048576. A last ERANGE goes back to the caller as a failure.
        if (rc != ERANGE || size >= kMaxBuffer) return rc;
        size *= 2;
    }
}

char *copy(const char *s) {
    // The caller owns the copy; null means that memory ran out.
    auto *d = static_cast<char *>(std::malloc(std::strlen(s) + 1));
    if (d) std::strcpy(d, s);
    return d;
}

bool has_member(char **members, const char *name) {
    // A null list counts as having no members.
    for (; members && *members; ++members)
        if (std::strcmp(*members, name) == 0) return true;
    return false;
}

// The supplementary groups of name, into pac.
std::uint32_t scan_groups(const char *name, mpm_unix_pac_s *pac) {
    // Held from setgrent to endgrent, because another walk in between would move the shared
    // cursor. Failures inside the loop therefore break instead of returning, so that endgrent and
    // the unlock are reached.
    pthread_mutex_lock(&group_lock);
    std::uint32_t rc = kOk;
    int room = 8;
    pac->grpcnt = 0;
    pac->grplist = static_cast<mpm_unix_id_s *>(std::calloc(room, sizeof(mpm_unix_id_s)));
    std::string buf(first_size(_SC_GETGR_R_SIZE_MAX), '\0');
    if (!pac->grplist) rc = fail(kMemory, kMsgMemory);
    setgrent();
    while (rc == kOk) {
        struct group gr, *res = nullptr;
        int err = getgrent_r(&gr, buf.data(), buf.size(), &res);
        if (err == ERANGE && buf.size() < kMaxBuffer) {
            // The entry is read again with room enough.
            buf.assign(buf.size() * 2, '\0');
            continue;
        }
        // The walk ends either with ENOENT or with success and no entry; other errors fail the
        // scan.
        if (err == ENOENT || (err == 0 && !res)) break;
        if (err != 0) {
            rc = fail(kUserInfo, kMsgUserInfo);
            break;
        }
        // Only explicit member lists count: a user's primary group appears here only if its entry
        // names the user too.
        if (!has_member(gr.gr_mem, name)) continue;
        if (pac->grpcnt == room) {
            // The result goes to a separate pointer, so on failure pac still holds the old block
            // for the caller to free. The first growth comes with the ninth group, from 8 to 16
            // places.
            auto *grown = static_cast<mpm_unix_id_s *>(
                std::realloc(pac->grplist, 2 * room * sizeof(mpm_unix_id_s)));
            if (!grown) {
                rc = fail(kMemory, kMsgMemory);
                break;
            }
            pac->grplist = grown;
            room *= 2;
        }
        mpm_unix_id_s &g = pac->grplist[pac->grpcnt];
        g.unix_id = static_cast<std::int32_t>(gr.gr_gid);
        g.name = copy(gr.gr_name);
        if (!g.name) {
            rc = fail(kMemory, kMsgMemory);
            break;
        }
        // Counted only once the name is copied, so grpcnt covers finished entries alone.
        ++pac->grpcnt;
    }
    endgrent();
    pthread_mutex_unlock(&group_lock);
    return rc;
}

}  // namespace

std::uint32_t login_name(uid_t uid, std::string *name, gid_t *gid) {
    // pw's strings point into buf, which therefore has to live until the name has been copied out.
    std::string buf;
    struct passwd pw, *res = nullptr;
    int err = with_buffer(first_size(_SC_GETPW_R_SIZE_MAX), &buf,
                          [&](char *b, std::size_t n) { return getpwuid_r(uid, &pw, b, n, &res); });
    // Success without an entry means that the uid is unknown, which is reported like a failed
    // lookup.
    if (err != 0 || !res) return fail(kUserInfo, kMsgUserInfo);
    try {
        *name = pw.pw_name;
    } catch (const std::bad_alloc &) {
        return fail(kMemory, kMsgMemory);
    }
    if (gid) *gid = pw.pw_gid;
    return kOk;
}

// Fills pac with the user, the supplementary groups and the given group. pac must come in zeroed,
// because a failure part-way frees it while later fields are still unset; after an error the
// caller has nothing left to release.
std::uint32_t local_identity(uid_t uid, gid_t gid, mpm_unix_pac_s *pac) {
    std::string login;
    std::uint32_t rc = login_name(uid, &login);
    if (rc != kOk) return rc;
    pac->user.unix_id = static_cast<std::int32_t>(uid);
    if ((rc = scan_groups(login.c_str(), pac)) != kOk) {
        free_pac(pac);
        return rc;
    }
    // A uid whose login is "daemon" becomes "daemon@LOCALHOST"; the group scan above needs the
    // bare login.
    std::string full = login + "@LOCALHOST";
    pac->user.name = copy(full.c_str());
    if (!pac->user.name) {
        free_pac(pac);
        return fail(kMemory, kMsgMemory);
    }
    std::string buf;
    struct group gr, *res = nullptr;
    int err = with_buffer(first_size(_SC_GETGR_R_SIZE_MAX), &buf,
                          [&](char *b, std::size_t n) { return getgrgid_r(gid, &gr, b, n, &res); });
    if (err != 0 || !res) {
        free_pac(pac);
        return fail(kUserInfo, kMsgUserInfo);
    }
    pac->group.unix_id = static_cast<std::int32_t>(gid);
    pac->group.name = copy(gr.gr_name);
    if (!pac->group.name) {
        free_pac(pac);
        return fail(kMemory, kMsgMemory);
    }
    return kOk;
}

// Establishes who the peer is from its socket's name, the kernel's credentials and the socket
// file's owner, then stores the identity in ctx. On every failure ctx keeps the pac it had.
std::uint32_t auth_on_uds(std::uint32_t *minor, mpm_ctx_token_s *ctx, const char *token_path) {
    int fd = ctx->unix_pac.socket;
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) {
        *minor = static_cast<std::uint32_t>(errno);
        return fail(kSocket, kMsgSocketErrno, errno);
    }
    if (peer.sun_family != AF_UNIX) {
        *minor = static_cast<std::uint32_t>(EAFNOSUPPORT);
        return fail(kSocket, kMsgSocketErrno, EAFNOSUPPORT);
    }
    // The name is what the kernel reported, not what lies behind it.
    std::size_t n =
        len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    // A peer that never bound a name reports no path bytes, so n is 0 and the path is empty. The
    // bound also matters for a full sun_path, which need not end in a NUL.
    std::string path(peer.sun_path, strnlen(peer.sun_path, std::min(n, sizeof peer.sun_path)));
    if (path.empty()) return fail(kUdsAuth, kMsgAuth);
    // A null token_path skips the comparison; otherwise the name in the token must match the
    // kernel's exactly.
    if (token_path && path != token_path) return fail(kUdsAuth, kMsgAuth);

    // The kernel knows the peer's uid; the socket file must be a socket of
    // that uid, so that a name swapped for a link or another file is caught.
    struct ucred cred {};
    socklen_t clen = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
        *minor = static_cast<std::uint32_t>(errno);
        return fail(kSocket, kMsgSocketErrno, errno);
    }
    struct stat sb;
    // lstat looks at the name itself, so a symbolic link fails the socket test even if it leads to
    // a real socket.
    if (lstat(path.c_str(), &sb) != 0 || !S_ISSOCK(sb.st_mode) || sb.st_uid != cred.uid)
        return fail(kUdsAuth, kMsgAuth);

    // Built apart from ctx, so a failed lookup leaves the context's own pac untouched.
    mpm_unix_pac_s pac{};
    pac.socket = fd;
    // The uid equals the peer's by the check above, while the group is that of the socket file and
    // not the one in cred.
    std::uint32_t rc = local_identity(sb.st_uid, sb.st_gid, &pac);
    if (rc != kOk) return rc;
    pac.path = ctx->unix_pac.path;
    // The path now belongs to the new pac; clearing it here keeps free_pac from releasing it with
    // the old one.
    ctx->unix_pac.path = nullptr;
    free_pac(&ctx->unix_pac);
    ctx->unix_pac = pac;
    return kOk;
}

}  // namespace pv::unixmpm
