#include "rewrite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vok {

namespace {

int restart_limit = 1000;  // a pass that keeps losing its inode gives up

bool write_all(int fd, const std::vector<std::string_view> &parts) {
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    for (std::string_view p : parts) iov.push_back({const_cast<char *>(p.data()), p.size()});
    size_t at = 0;
    while (at < iov.size()) {
        int n = static_cast<int>(iov.size() - at < 1024 ? iov.size() - at : 1024);
        ssize_t w = ::writev(fd, &iov[at], n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        // Step past what went out, whole vectors first.
        size_t left = static_cast<size_t>(w);
        while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
        if (left > 0) {
            iov[at].iov_base = static_cast<char *>(iov[at].iov_base) + left;
            iov[at].iov_len -= left;
        } else if (w == 0 && at < iov.size() && iov[at].iov_len > 0) {
            return false;
        }
    }
    return true;
}

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

void TextPieces::view(std::string_view s) {
    if (s.empty()) return;
    size_ += s.size();
    if (last_is_view_ && parts_.back().data() + parts_.back().size() == s.data()) {
        parts_.back() = std::string_view(parts_.back().data(), parts_.back().size() + s.size());
        return;
    }
    parts_.push_back(s);
    last_is_view_ = true;
}

void TextPieces::own(std::string s) {
    if (s.empty()) return;
    size_ += s.size();
    owned_.push_back(std::move(s));
    parts_.push_back(owned_.back());
    last_is_view_ = false;
}

std::string TextPieces::join() const {
    std::string out;
    out.reserve(size_);
    for (std::string_view p : parts_) out.append(p);
    return out;
}

bool next_line(const std::string &text, size_t *pos, std::string_view *line) {
    if (*pos >= text.size()) return false;
    size_t nl = text.find('\n', *pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    *line = std::string_view(text).substr(*pos, end - *pos);
    *pos = end;
    return true;
}

FileRewrite::~FileRewrite() { close(); }

int FileRewrite::fault(int op, const std::string &path) const {
    if (hooks_.fault == nullptr) return 0;
    return hooks_.fault(hooks_.fault_arg, op, path.c_str());
}

int FileRewrite::open_locked(int attempts, bool report) {
    for (int round = 0; round < restart_limit; ++round) {
        // O_EXCL tells for sure whether this opening made the file.
        fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        created_ = fd_ >= 0;
        if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd_ < 0) return 1;
        bool got = false;
        for (int i = 0; i < attempts && !got; ++i) {
            int rc = ::flock(fd_, LOCK_EX | LOCK_NB);
            if (rc == 0) {
                got = true;
                break;
            }
            if (report) {
                int e = errno;
                std::printf("ret=%d, errno=%d, error=%s\n", rc, e, std::strerror(e));
                std::fflush(stdout);
            }
            if (hooks_.sleeper != nullptr)
                hooks_.sleeper(1);
            else
                ::sleep(1);
        }
        if (!got) {
            close();
            return 2;
        }
        locked_ = true;
        struct stat held, now;
        if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &now) == 0 &&
            held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
            // A file this opening created gets the access file's usual mode,
            // whatever the umask made of it.
            mode_ = created_ ? 0644 : (held.st_mode & 07777);
            return 0;
        }
        created_ = false;  // not ours to remove
        close();           // replaced (or removed) while we waited: read the new one
    }
    return 2;
}

bool FileRewrite::read_all(std::string *text) const {
    text->clear();
    if (::lseek(fd_, 0, SEEK_SET) < 0) return false;
    struct stat st;
    size_t chunk = 65536;
    if (::fstat(fd_, &st) == 0 && st.st_size > 0) chunk = static_cast<size_t>(st.st_size) + 1;
    // Straight into the text; a file that grows meanwhile is read on.
    size_t have = 0;
    for (;;) {
        if (text->size() - have < 4096) text->resize(have + chunk);
        ssize_t n = ::read(fd_, text->data() + have, text->size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    text->resize(have);
    return true;
}

bool FileRewrite::write_new(const TextPieces &text) {
    std::string np = new_path();
    ::unlink(np.c_str());  // a stale one of an editor that died
    int e = fault(kStepOpen, np);
    int fd = e != 0
                 ? -1
                 : ::open(np.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode_) == 0 && fault(kStepWrite, np) == 0 &&
              write_all(fd, text.parts()) && fault(kStepSync, np) == 0 && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(np.c_str());
        return false;
    }
    new_written_ = true;
    return true;
}

int FileRewrite::swap(bool *backup_done, bool report) {
    int rc = 0;
    if (!*backup_done) {
        std::string bp = backup_path();
        ::unlink(bp.c_str());
        struct stat st;
        if (::fstat(fd_, &st) == 0 && st.st_size > 0) {
            if (::link(path_.c_str(), bp.c_str()) != 0) {
                if (report) {
                    std::printf("error, line %d, error=[%s]\n", 190, std::strerror(errno));
                    std::fflush(stdout);
                }
                rc |= 1;
            } else {
                *backup_done = true;
            }
        }
    }
    std::string np = new_path();
    if (fault(kStepRename, np) != 0 || ::rename(np.c_str(), path_.c_str()) != 0) {
        ::unlink(np.c_str());
        new_written_ = false;
        return rc | 2;
    }
    new_written_ = false;
    committed_ = true;
    int dfd = ::open(dir_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return rc;
}

void FileRewrite::close() {
    if (new_written_) {
        ::unlink(new_path().c_str());
        new_written_ = false;
    }
    if (fd_ >= 0) {
        struct stat held, now;
        // A file that this opening created and no edit filled goes again:
        // a missing access file and an empty one do not mean the same.
        if (created_ && !committed_ && locked_ && ::fstat(fd_, &held) == 0 &&
            ::stat(path_.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
            held.st_dev == now.st_dev)
            ::unlink(path_.c_str());
        if (locked_) ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    fd_ = -1;
    locked_ = false;
}

}  // namespace vok
