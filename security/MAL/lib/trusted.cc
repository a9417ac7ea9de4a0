// Opening the files that decide what code root runs: pvsec.cfg and the
// mechanism modules.
//
// A check by name followed by an open by name lets anyone who can change a
// directory on the way swap the file in between. So the path is walked one
// component at a time with openat from "/", every directory is checked
// through its own descriptor, and the file is opened once, without
// following a symlink, and checked through that descriptor too. A symlink
// on the way is followed only when it lies in a directory that passed and,
// for root, belongs to root: nobody else can then change where it leads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "sec_internal.h"

namespace pv::sec {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows

bool as_root() { return geteuid() == 0; }

// Closes a descriptor when its scope ends, unless released.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

  private:
    int fd_;
};

// A directory nobody but root can change entries of: root's, and not
// writable by group or others unless sticky (then only an entry's owner
// may remove or rename it, and what is looked up in it is checked itself).
bool trusted_dir(const struct stat &sb) {
    if (!as_root()) return true;
    return sb.st_uid == 0 && ((sb.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (sb.st_mode & S_ISVTX));
}

int refuse(const char **why, const char *text) {
    *why = text;
    errno = EPERM;
    return -1;
}

// The descriptor of directory name in dir, checked; -1 with errno otherwise.
int open_dir(int dir, const char *name, const char **why) {
    int fd = openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    if (!trusted_dir(sb)) {
        close(fd);
        return refuse(why, "<a directory on the path may be changed by others than root>");
    }
    return fd;
}

}  // namespace

// When the process runs as root, the file decides which code root loads:
// it must be root's and writable by nobody else.
bool trusted_file(const struct stat &sb) {
    if (!as_root()) return true;
    return sb.st_uid == 0 && (sb.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int open_trusted(const char *path, struct stat *sb, const char **why) {
    *why = nullptr;
    if (!path || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    Fd dir(open_dir(AT_FDCWD, "/", why));
    if (dir.get() < 0) return -1;
    // What is left to walk; a symlink's target takes the place of its name.
    std::string rest = path;
    int links = 0;
    for (;;) {
        std::size_t start = rest.find_first_not_of('/');
        if (start == std::string::npos) {
            errno = EISDIR;  // the path names a directory
            return -1;
        }
        std::size_t end = rest.find('/', start);
        std::string name = rest.substr(start, end == std::string::npos ? end : end - start);
        rest = end == std::string::npos ? std::string() : rest.substr(end);
        bool last = rest.find_first_not_of('/') == std::string::npos;
        if (last && end != std::string::npos) {
            errno = ENOTDIR;  // a file name with a slash behind it
            return -1;
        }
        struct stat lsb;
        if (fstatat(dir.get(), name.c_str(), &lsb, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (S_ISLNK(lsb.st_mode)) {
            // The file itself is never reached through a symlink.
            if (last) {
                errno = ELOOP;
                return -1;
            }
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return -1;
            }
            if (as_root() && lsb.st_uid != 0)
                return refuse(why, "<a symbolic link on the path belongs to another user>");
            std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
            ssize_t n = readlinkat(dir.get(), name.c_str(), target.data(), target.size());
            if (n < 0) return -1;
            if (static_cast<std::size_t>(n) >= target.size()) {
                errno = ENAMETOOLONG;
                return -1;
            }
            target.resize(static_cast<std::size_t>(n));
            if (target.empty()) {
                errno = ENOENT;
                return -1;
            }
            if (target[0] == '/') {
                dir.reset(open_dir(AT_FDCWD, "/", why));
                if (dir.get() < 0) return -1;
            }
            rest = "/" + target + rest;
            continue;
        }
        if (!last) {
            dir.reset(open_dir(dir.get(), name.c_str(), why));
            if (dir.get() < 0) return -1;
            continue;
        }
        // Not blocking: a FIFO in the file's place must not hang the caller.
        Fd fd(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd.get() < 0) return -1;
        if (fstat(fd.get(), sb) != 0) return -1;
        if (!S_ISREG(sb->st_mode)) return refuse(why, "<the path does not name a regular file>");
        if (!trusted_file(*sb))
            return refuse(why,
                          "<the file must be owned by root and not writable by group or others>");
        return fd.release();
    }
}

}  // namespace pv::sec
