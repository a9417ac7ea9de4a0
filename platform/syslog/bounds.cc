#include "bounds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pvsyslog {
namespace {

// Users past this many are forgotten once their buckets are full again and
// nothing of theirs waits for a note: a full bucket is what a new user gets.
constexpr size_t kUsersKept = 1024;
constexpr uint64_t kSecond = 1000000000u;

}  // namespace

void RateBound::refill(User &u, int64_t now) const {
    if (now <= u.at) return;
    uint64_t elapsed = static_cast<uint64_t>(now - u.at);
    uint64_t to_full = ((burst_ - u.level) * kSecond + rate_ - 1) / rate_;
    if (elapsed >= to_full) {
        u.level = burst_;
        u.at = now;
        return;
    }
    // Whole bytes only; the rest of the time counts towards the next one.
    uint64_t gained = elapsed * rate_ / kSecond;
    u.level += gained;
    u.at += static_cast<int64_t>(gained * kSecond / rate_);
}

bool RateBound::admit(uid_t uid, uint64_t bytes, int64_t now,
                      const std::vector<std::string> &files) {
    if (uid == 0) return true;
    if (users_.size() >= kUsersKept && users_.find(uid) == users_.end()) forget_idle(now);
    auto it = users_.try_emplace(uid, User{burst_, now, 0, 0, 0, {}}).first;
    User &u = it->second;
    refill(u, now);
    if (u.level >= bytes) {
        u.level -= bytes;
        return true;
    }
    u.lines++;
    u.bytes += bytes;
    u.last_drop = now;
    u.files.insert(files.begin(), files.end());
    return false;
}

void RateBound::forget_idle(int64_t now) {
    for (auto it = users_.begin(); it != users_.end();) {
        User u = it->second;
        refill(u, now);
        if (u.level == burst_ && u.lines == 0)
            it = users_.erase(it);
        else
            ++it;
    }
}

std::string RateBound::Note::text() const {
    return "dropped " + std::to_string(lines) + " lines (" + std::to_string(bytes) +
           " bytes) of user " +
           (uid == kUnknownUser ? std::string("unknown") : std::to_string(uid)) + " past its rate";
}

std::vector<RateBound::Note> RateBound::due(int64_t now) {
    std::vector<Note> notes;
    for (auto &[uid, u] : users_) {
        if (u.lines == 0 || now - u.last_drop < quiet_) continue;
        notes.push_back(Note{uid, u.lines, u.bytes, std::move(u.files)});
        u.lines = u.bytes = 0;
        u.files.clear();
    }
    return notes;
}

std::vector<RateBound::Note> RateBound::all() {
    std::vector<Note> notes;
    for (auto &[uid, u] : users_) {
        if (u.lines == 0) continue;
        notes.push_back(Note{uid, u.lines, u.bytes, std::move(u.files)});
        u.lines = u.bytes = 0;
        u.files.clear();
    }
    return notes;
}

int64_t RateBound::next_due(int64_t now) const {
    int64_t next = -1;
    for (const auto &[uid, u] : users_) {
        if (u.lines == 0) continue;
        int64_t wait = u.last_drop + quiet_ - now;
        if (wait < 0) wait = 0;
        if (next < 0 || wait < next) next = wait;
    }
    return next;
}

namespace {

constexpr int kAppend = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// The descriptor of path when it is a regular file; -1 otherwise.
int open_regular(const std::string &path, int flags, mode_t mode, struct stat *st) {
    int fd = open(path.c_str(), flags, mode);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Renames the full file (fd, st) to path.1 and opens a new one in its place,
// with the old one's permissions. When it cannot be renamed, it is emptied
// through fd instead: the bound holds and later lines still land.
int rotate(const std::string &path, int fd, const struct stat &st) {
    if (rename(path.c_str(), (path + ".1").c_str()) != 0) {
        if (ftruncate(fd, 0) != 0) {
            // Nothing else to try; the line is still appended.
        }
        return fd;
    }
    struct stat now;
    int fresh = open_regular(path, kAppend | O_CREAT | O_EXCL, 0600, &now);
    if (fresh < 0) {
        // Another file took the name meanwhile: what the name holds now is
        // written as any file of a rule.
        fresh = open_regular(path, kAppend | O_CREAT, 0644, &now);
        if (fresh < 0) return fd;  // the line goes to the old copy
    } else if (fchmod(fresh, st.st_mode & 0777) != 0) {
        // It stays 0600: no wider than the old one.
    }
    close(fd);
    return fresh;
}

}  // namespace

void append_bounded(const std::string &path, const std::string &line, uint64_t max) {
    struct stat st;
    int fd = open_regular(path, kAppend | O_CREAT, 0644, &st);
    if (fd < 0) return;
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) + line.size() > max)
        fd = rotate(path, fd, st);
    if (write(fd, line.data(), line.size()) < 0) {
        // Nowhere to say it: the log is what failed.
    }
    close(fd);
}

}  // namespace pvsyslog
