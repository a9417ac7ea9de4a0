// A child process as the user nobody, the second user that races the
// commands in their tests.
#ifndef PV_HAS_AS_NOBODY_H
#define PV_HAS_AS_NOBODY_H

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Killed and reaped on every path.
class AsNobody {
  public:
    static constexpr uid_t kNobody = 65534;
    // Runs body(stop) in a child that became nobody, where stop is a pipe
    // end that turns readable when the parent wants it to end. False when
    // no other user can be had here.
    template <typename Body>
    bool start(Body body) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(stop_) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(stop_[1]);
            char r = setgid(kNobody) == 0 && setuid(kNobody) == 0 ? 'r' : 's';
            (void)!::write(ready[1], &r, 1);
            if (r == 'r') body(stop_[0]);
            _exit(0);
        }
        close(ready[1]);
        close(stop_[0]);
        char r = 0;
        pollfd p{ready[0], POLLIN, 0};
        bool up = poll(&p, 1, 20000) == 1 && ::read(ready[0], &r, 1) == 1 && r == 'r';
        close(ready[0]);
        return up;
    }
    // Tells the child to end and waits for it; its exit status.
    int finish() {
        if (pid_ <= 0) return -1;
        close(stop_[1]);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~AsNobody() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            finish();
        }
    }

  private:
    pid_t pid_ = -1;
    int stop_[2] = {-1, -1};
};

// Whether the parent asked the body to end.
inline bool stop_asked(int stop) {
    pollfd p{stop, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
}

#endif
