// What one user may make the listener write, and what one rule's file may
// grow to.
//
// Rate: every user but root has a bucket of kBurst bytes of lines that
// fills at kRate bytes a second; a line that finds too little in its
// sender's bucket is dropped and counted. Root's lines are never dropped,
// and one user's bucket is no other's, so a flood costs only its sender.
// Once a user's lines have not been dropped for kQuiet, one note says what
// was dropped, in each file those lines would have gone to. Times are
// nanoseconds of a monotonic clock, given by the caller (tests give their
// own).
//
// Size: a rule's file that would pass kFileMax with the next line is first
// renamed FILE.1 (replacing the older copy) and begun again, so later lines
// always land.
#ifndef PV_PLATFORM_SYSLOG_BOUNDS_H
#define PV_PLATFORM_SYSLOG_BOUNDS_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pvsyslog {

constexpr uint64_t kRate = 64 * 1024;                   // bytes a second, per user
constexpr uint64_t kBurst = 512 * 1024;                 // bytes, per user
constexpr int64_t kQuiet = 1000 * 1000 * 1000;          // ns without drops before the note
constexpr uint64_t kFileMax = 8 * 1024 * 1024;          // bytes of one rule's file
constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);  // a datagram without credentials

class RateBound {
  public:
    RateBound(uint64_t rate = kRate, uint64_t burst = kBurst, int64_t quiet = kQuiet)
        : rate_(rate), burst_(burst), quiet_(quiet) {}

    // Whether a line of bytes from uid is written at now; a dropped one is
    // counted against uid, with the files it would have gone to.
    bool admit(uid_t uid, uint64_t bytes, int64_t now, const std::vector<std::string> &files);

    struct Note {
        uid_t uid;
        uint64_t lines, bytes;
        std::set<std::string> files;
        std::string text() const;
    };
    // The notes due at now (each user's drops are then forgotten).
    std::vector<Note> due(int64_t now);
    // Every note, due or not (the listener is ending).
    std::vector<Note> all();
    // Nanoseconds from now until the next note is due; -1 when none waits.
    int64_t next_due(int64_t now) const;
    size_t users() const { return users_.size(); }

  private:
    struct User {
        uint64_t level;                 // bytes in the bucket
        int64_t at;                     // when level was last brought up to date
        uint64_t lines = 0, bytes = 0;  // dropped since the last note
        int64_t last_drop = 0;
        std::set<std::string> files;
    };
    void refill(User &u, int64_t now) const;
    void forget_idle(int64_t now);
    uint64_t rate_, burst_;
    int64_t quiet_;
    std::map<uid_t, User> users_;
};

// Appends line to the rule's file at path: a regular file, made (0644) when
// missing, never written through a link nor waited on (a FIFO there must not
// hold the listener); rotated first as above when it would pass max.
void append_bounded(const std::string &path, const std::string &line, uint64_t max = kFileMax);

}  // namespace pvsyslog

#endif
