// The daemon's socket directories, stale client sockets, its server socket
// and the listener.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cas_int.h"
#include "pvcasd_unit.h"

namespace {

constexpr char kVersion[] = "1.1";

int dir_error(int msg, const std::string &path, int err) {
    return cas__set_error(CAS_E_DIR, msg, path.c_str(), err);
}

// Makes name in parent a root-owned directory with mode, whatever was
// there: a link or a non-directory is removed, never followed. Returns an
// O_NOFOLLOW descriptor of it in *out.
int ensure_dir(int parent, const char *parent_path, const char *name, mode_t mode, int *out) {
    std::string path = std::string(parent_path) + "/" + name;
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        if (unlinkat(parent, name, 0) != 0 && errno != ENOENT)
            return dir_error(CAS_M_2651_019, path, errno);
    }
    if (mkdirat(parent, name, mode) != 0 && errno != EEXIST)
        return dir_error(CAS_M_2651_019, path, errno);
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return dir_error(CAS_M_2651_019, path, errno);
    if (fstat(fd, &st) != 0 || ((st.st_uid != 0 || st.st_gid != 0) && fchown(fd, 0, 0) != 0) ||
        ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0)) {
        int err = errno;
        close(fd);
        return dir_error(CAS_M_2651_017, path, err);
    }
    *out = fd;
    return 0;
}

// Whether something listens at the server socket's name.
bool server_answers(const sockaddr_un &a, socklen_t len) {
    struct stat st;
    if (lstat(kCasServerSocket, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return false;
    int rc = connect(probe, reinterpret_cast<const sockaddr *>(&a), len);
    // A full backlog (EAGAIN) still means a listener.
    bool answers = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    close(probe);
    return answers;
}

int open_dir_nofollow(const char *path) {
    return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int cas__setup_socket_dirs() {
    struct stat st;
    if (lstat(kCasSocBase, &st) != 0 || !S_ISDIR(st.st_mode))
        return cas__set_error(CAS_E_DIR, CAS_M_2651_020);
    int base = open_dir_nofollow(kCasSocBase);
    if (base < 0) return cas__set_error(CAS_E_DIR, CAS_M_2651_020);
    int pvcas = -1, client = -1, server = -1;
    int rc = ensure_dir(base, kCasSocBase, "pvcas", 0755, &pvcas);
    if (rc == 0) rc = ensure_dir(pvcas, kCasSocDir, "client", 01777, &client);
    if (rc == 0) rc = ensure_dir(pvcas, kCasSocDir, "server", 0755, &server);
    for (int fd : {base, pvcas, client, server})
        if (fd >= 0) close(fd);
    return rc;
}

void cas__remove_stale_sockets() {
    int fd = open_dir_nofollow(kCasClientDir);
    if (fd < 0) return;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
            unlinkat(fd, e->d_name, 0);
    }
    closedir(d);
}

int cas__start_uds_server(int *fd_out) {
    *fd_out = -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return cas__socket_error("socket()", errno);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, kCasServerSocket, sizeof kCasServerSocket);
    socklen_t len = static_cast<socklen_t>(std::strlen(kCasServerSocket) + 2);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&a), len);
    if (rc != 0 && errno == EADDRINUSE) {
        // A socket there that still accepts belongs to a running daemon and
        // stays; anything else goes (unlink removes a link, not its target).
        if (server_answers(a, len)) {
            errno = EADDRINUSE;
        } else {
            unlink(kCasServerSocket);
            rc = bind(fd, reinterpret_cast<sockaddr *>(&a), len);
        }
    }
    if (rc != 0) {
        int err = errno;
        feb_ERRID_PVS_USVR_ER(&cas__fid, __FILE__, kVersion, __LINE__, kCasServerSocket);
        close(fd);
        return cas__socket_error("bind()", err);
    }
    // The server directory is root's alone, so the name is still our socket.
    struct stat st;
    if (lstat(kCasServerSocket, &st) != 0 || !S_ISSOCK(st.st_mode) ||
        chmod(kCasServerSocket, 0666) != 0) {
        int err = errno ? errno : EPERM;
        feb_ERRID_PVS_USVR_ER(&cas__fid, __FILE__, kVersion, __LINE__, kCasServerSocket);
        close(fd);
        return cas__set_error(CAS_E_DIR, CAS_M_2651_017, kCasServerSocket, err);
    }
    if (listen(fd, 128) != 0) {
        int err = errno;
        feb_ERRID_PVS_USVR_ER(&cas__fid, __FILE__, kVersion, __LINE__, kCasServerSocket);
        close(fd);
        return cas__socket_error("listen()", err);
    }
    *fd_out = fd;
    return 0;
}
