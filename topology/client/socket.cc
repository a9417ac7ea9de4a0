// The stream socket and select classes under the topology client.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "beat_state.h"

// Carries length-prefixed packets over a Unix stream socket and waits on descriptor sets with
// poll. A Beat_Csock connects in its constructor through open(), which reports a failure through
// myError; send() and receive() then share that one descriptor until the end of the stream sets
// socket_eof. receive() reads the length word and then the message through recvn(), which waits
// with a Beat_Select when the socket has nothing yet. Beat_Select collects descriptors through the
// rd_, wr_ and ex_ calls, and wait() reduces those sets to the ready descriptors, so a caller sets
// them again before the next wait.
Beat_Csock_Base::~Beat_Csock_Base() = default;
int Beat_Csock_Base::Error() { return myError; }

Beat_Csock::Beat_Csock() { open(beat::state().server_sock_fname); }
Beat_Csock::Beat_Csock(const char *path) { open(path); }

// socket_eof starts out true and is cleared only by the last step, so receive() refuses an object
// whose open stopped at an earlier one. The cause stays in myError.
void Beat_Csock::open(const char *path) {
    socket_un.sun_family = AF_UNIX;
    // strnlen stops at the size of sun_path, so a path that would not fit together with its
    // terminating NUL is refused before the copy.
    std::size_t len = strnlen(path, sizeof socket_un.sun_path);
    if (len >= sizeof socket_un.sun_path) {
        myError = kConnect;
        return;
    }
    std::memcpy(socket_un.sun_path, path, len + 1);
    sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        myError = kCreate;
        return;
    }
    int size = 32768;
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        myError = kOption;
        return;
    }
    // The address length is the 2-byte family plus the path without its NUL: /tmp/s gives 6 + 2 =
    // 8.
    if (connect(sock, reinterpret_cast<sockaddr *>(&socket_un), static_cast<socklen_t>(len + 2)) !=
        0) {
        myError = kConnect;
        return;
    }
    socket_eof = Beat_False;
}

Beat_Csock::~Beat_Csock() {
    // Copying an object leaves sock behind, so a descriptor has one owner to close it. -1 means
    // none was created.
    if (sock >= 0) close(sock);
}

int Beat_Csock::Error() { return myError; }
int Beat_Csock::socket() const { return sock; }
Beat_Boolean Beat_Csock::eof() const { return socket_eof; }

Beat_Rc Beat_Csock::send(char *buffer, int length) {
    if (length < 0) {
        myError = kWriteOther;
        return Beat_Failure;
    }
    // The length word counts the message alone, in host byte order: a message of 10 bytes puts 14
    // on the stream. Word and message go out in a single sendmsg call.
    uint32_t word = static_cast<uint32_t>(length);
    iovec v[2] = {{&word, 4}, {buffer, static_cast<std::size_t>(length)}};
    // MSG_NOSIGNAL: a daemon that went away is a broken pipe, not a signal.
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = 2;
    ssize_t n = sendmsg(sock, &m, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(length) + 4) {
        myError = kNone;
        return Beat_Success;
    }
    if (n >= 0) {
        myError = kShortWrite;
        return Beat_Failure;
    }
    switch (errno) {
        case EINTR:
            myError = kWriteInterrupted;
            break;
        case EIO:
            myError = kWriteIO;
            break;
        case EAGAIN:
            myError = kWriteWouldBlock;
            break;
        case EFAULT:
            myError = kAddressFault;
            break;
        case EPIPE:
        case ECONNRESET:
            myError = kClosed;
            // With the peer gone, a later receive() fails at once with kClosed instead of reading.
            socket_eof = Beat_True;
            break;
        default:
            myError = kWriteOther;
            break;
    }
    return Beat_Failure;
}

// Loops because one read on a stream may return fewer bytes than asked for. A length of 0 succeeds
// without reading, which is how an empty message passes.
Beat_Rc Beat_Csock::recvn(char *buffer, int length) {
    int got = 0;
    while (got < length) {
        ssize_t n = read(sock, buffer + got, static_cast<std::size_t>(length - got));
        if (n > 0) {
            got += static_cast<int>(n);
            continue;
        }
        if (n == 0) {
            socket_eof = Beat_True;
            myError = kClosed;
            return Beat_Failure;
        }
        switch (errno) {
            case EINTR:
                // got is kept, so an interrupted read resumes where it stopped.
                continue;
            case EIO:
                myError = kReadOther;
                return Beat_Failure;
            case EAGAIN: {
                // myError doubles as a marker here: the first EAGAIN sets it and waits up to 5
                // seconds for data, and an EAGAIN that finds it already set gives up.
                if (myError == kReadWouldBlock) return Beat_Failure;
                myError = kReadWouldBlock;
                Beat_Select s;
                s.rd_set(sock);
                s.timeout(timeval{5, 0});
                if (s.wait() == Beat_Success && s.rd_isset(sock)) continue;
                return Beat_Failure;
            }
            case EFAULT:
                myError = kAddressFault;
                return Beat_Failure;
            default:
                myError = kReadOther;
                return Beat_Failure;
        }
    }
    myError = kNone;
    return Beat_Success;
}

Beat_Rc Beat_Csock::receive(char **buffer, int &length) {
    if (socket_eof) {
        myError = kClosed;
        return Beat_Failure;
    }
    uint32_t word = 0;
    if (recvn(reinterpret_cast<char *>(&word), 4) != Beat_Success) return Beat_Failure;
    // Compared as unsigned, before the cast to int, so a word such as 0xffffffff is refused rather
    // than turned into -1. 525691 passes, 525692 does not.
    if (word > static_cast<uint32_t>(Beat_Max_Packet)) {
        // Nothing after a bad length word can be trusted to start a packet.
        myError = kReadOther;
        socket_eof = Beat_True;
        return Beat_Failure;
    }
    // An empty message still gets a one-byte array, so a successful call hands out a pointer to
    // delete[] in that case too. The unique_ptr frees the array if the second recvn fails; the
    // caller's buffer and length are written only once the whole packet is in.
    std::unique_ptr<char[]> p(new (std::nothrow) char[word == 0 ? 1 : word]);
    if (!p) {
        myError = kReadOther;
        return Beat_Failure;
    }
    if (recvn(p.get(), static_cast<int>(word)) != Beat_Success) return Beat_Failure;
    *buffer = p.release();
    length = static_cast<int>(word);
    return Beat_Success;
}

// Descriptor 1500 lands in word 23 (23 * 64 = 1472) at bit 28, and the vector grows to 24 words.
// Negative numbers are ignored.
void Beat_Fd_Set::set(int fd) {
    if (fd < 0) return;
    std::size_t w = static_cast<std::size_t>(fd) / 64;
    if (bits_.size() <= w) bits_.resize(w + 1, 0);
    bits_[w] |= uint64_t{1} << (fd % 64);
}

void Beat_Fd_Set::clr(int fd) {
    if (fd < 0) return;
    std::size_t w = static_cast<std::size_t>(fd) / 64;
    // A descriptor past the last word is not in the set, so there is nothing to clear and no
    // reason to grow.
    if (w < bits_.size()) bits_[w] &= ~(uint64_t{1} << (fd % 64));
}

bool Beat_Fd_Set::isset(int fd) const {
    if (fd < 0) return false;
    std::size_t w = static_cast<std::size_t>(fd) / 64;
    return w < bits_.size() && (bits_[w] >> (fd % 64) & 1);
}

std::vector<int> Beat_Fd_Set::members() const {
    std::vector<int> m;
    for (std::size_t w = 0; w < bits_.size(); ++w)
        for (int b = 0; b < 64; ++b)
            if (bits_[w] >> b & 1) m.push_back(static_cast<int>(w * 64 + b));
    return m;
}

// wait_time_ptr points into this same object. The limit set here is 10 seconds; the constructor of
// Beat_Select replaces it with 0.
Beat_Select_Base::Beat_Select_Base() {
    wait_time = timeval{10, 0};
    wait_time_ptr = &wait_time;
}
Beat_Select_Base::~Beat_Select_Base() = default;
int Beat_Select_Base::Error() { return myError; }

// The counts follow the calls, not the bits: setting a descriptor twice
// needs two clears before its set counts as empty.
#define BEAT_SET_OPS(p)                              \
    void Beat_Select_Base::p##_zero() {              \
        p##_fds.zero();                              \
        p##_count = 0;                               \
        p##_fds_ptr = nullptr;                       \
    }                                                \
    void Beat_Select_Base::p##_set(int fd) {         \
        ++p##_count;                                 \
        p##_fds_ptr = &p##_fds;                      \
        p##_fds.set(fd);                             \
    }                                                \
    void Beat_Select_Base::p##_clr(int fd) {         \
        if (--p##_count <= 0) p##_fds_ptr = nullptr; \
        p##_fds.clr(fd);                             \
    }                                                \
    int Beat_Select_Base::p##_isset(int fd) const { return p##_fds.isset(fd) ? 1 : 0; }
// wait() reaches a set only through its pointer, so the pointer going null when the count falls to
// 0 takes that set out of the wait.
BEAT_SET_OPS(rd)
BEAT_SET_OPS(wr)
BEAT_SET_OPS(ex)
#undef BEAT_SET_OPS

void Beat_Select_Base::non_blocking_timeout() {
    wait_time = timeval{0, 0};
    wait_time_ptr = &wait_time;
}
void Beat_Select_Base::timeout(const timeval &limit) {
    // The limit is copied, so the caller's timeval need not outlive this call.
    wait_time = limit;
    wait_time_ptr = &wait_time;
}
void Beat_Select_Base::blocking_timeout() { wait_time_ptr = nullptr; }

Beat_Select::Beat_Select() { non_blocking_timeout(); }
Beat_Select::~Beat_Select() = default;
int Beat_Select::Error() { return myError; }

Beat_Rc Beat_Select::wait() {
    std::vector<pollfd> fds;
    auto add = [&](const Beat_Fd_Set *s, short ev) {
        if (!s) return;
        for (int fd : s->members()) {
            // Each descriptor gets a single poll entry: one that is in both the read and the write
            // set asks for POLLIN | POLLOUT, and its result is later checked against both sets.
            auto it =
                std::find_if(fds.begin(), fds.end(), [&](const pollfd &p) { return p.fd == fd; });
            if (it == fds.end())
                fds.push_back({fd, ev, 0});
            else
                it->events |= ev;
        }
    };
    add(rd_fds_ptr, POLLIN);
    add(wr_fds_ptr, POLLOUT);
    add(ex_fds_ptr, POLLPRI);
    // poll takes -1 as no limit, which is what a null wait_time_ptr asks for.
    int ms = -1;
    if (wait_time_ptr) {
        if (wait_time_ptr->tv_sec < 0 || wait_time_ptr->tv_usec < 0 ||
            wait_time_ptr->tv_usec > 999999) {
            myError = kInvalid;
            return Beat_Failure;
        }
        // Microseconds round up, so a limit of 1 microsecond becomes 1 ms and not a non-blocking
        // 0, while 100000 gives exactly 100. Results too large for an int are capped.
        long long t = static_cast<long long>(wait_time_ptr->tv_sec) * 1000 +
                      (wait_time_ptr->tv_usec + 999) / 1000;
        ms = t > 0x7fffffff ? 0x7fffffff : static_cast<int>(t);
    }
    int n = poll(fds.data(), fds.size(), ms);
    if (n < 0) {
        switch (errno) {
            case EINTR:
                myError = kInterrupted;
                break;
            case EAGAIN:
                myError = kWouldBlock;
                break;
            case EFAULT:
                myError = kFault;
                break;
            case EINVAL:
                myError = kInvalid;
                break;
            default:
                myError = kOther;
                break;
        }
        return Beat_Failure;
    }
    // poll reports a bad descriptor in revents and not as a failed call. This pass runs before the
    // sets are touched, so on failure they still hold what the caller put in.
    for (const pollfd &p : fds)
        if (p.revents & POLLNVAL) {
            myError = kBadFd;  // as select answers a closed descriptor
            return Beat_Failure;
        }
    // Leave only the ready descriptors in the sets, as select does.
    for (const pollfd &p : fds) {
        // POLLHUP and POLLERR count as readable because a read then returns at once with the end
        // or the error. The bits are cleared directly and not through rd_clr, so the counts and
        // pointers stay as the caller's own calls left them.
        if (rd_fds_ptr && !(p.revents & (POLLIN | POLLHUP | POLLERR))) rd_fds.clr(p.fd);
        if (wr_fds_ptr && !(p.revents & (POLLOUT | POLLERR))) wr_fds.clr(p.fd);
        if (ex_fds_ptr && !(p.revents & POLLPRI)) ex_fds.clr(p.fd);
    }
    myError = 0;
    return Beat_Success;
}
