// The controller's request channel: set-up for a daemon whose parent is the
// controller, reading and decoding one request, and the handlers that call
// the daemon back and reply.
#include <dov.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dae_internal.h"

namespace {

constexpr const char *kUnit = "dae_dov.cc";

// Request layout after the controller header.
constexpr size_t kHeader = DOV_HEADER_SIZE;
constexpr size_t kRequest = DOV_REQUEST_SIZE;  // header and fixed fields
constexpr size_t kTypeWord = sizeof(long);     // message queue type, ahead of the request
constexpr size_t kBodyLarge = kRequest + DOV_MAX_DATA;
constexpr size_t kBodySmall = kRequest;
constexpr int kObjSubsystem = DOV_SUBSYSTEM;
constexpr int16_t kRcRefused = -9129;
constexpr int16_t kRcBadParam = -9087;

dae_profile &prof = dae_prof__INTERNAL__;
int g_fd = -1;
char *g_buf;    // type word, then the request, then one byte for the terminator
size_t g_body;  // bytes of request the buffer holds

int16_t get16(const char *req, size_t off) {
    int16_t v;
    std::memcpy(&v, req + off, sizeof v);
    return v;
}

struct Req {
    int16_t objtype, action, p1, p2;
    char name[30];
    char *data;
    int len;
    dov_handle *handle;
};

void reply(const Req &r, int16_t rc, int16_t objtype, const char *message) {
    // A reply record is the header, s16 rc, s16 object type, char[65]
    // object text, char[30] object name, char[256] message and a filler.
    char rec[DOV_REPLY_SIZE];
    std::memset(rec, 0, sizeof rec);
    std::memcpy(rec + kHeader, &rc, 2);
    std::memcpy(rec + kHeader + 2, &objtype, 2);
    std::memcpy(rec + kHeader + 4 + 65, r.name, 30);
    rec[kHeader + 4 + 65 + 29] = '\0';
    size_t len = 0;
    if (message) {
        len = strnlen(message, 255);
        std::memcpy(rec + kHeader + 4 + 65 + 30, message, len);
    }
    dovsrpy(r.handle, rec, DOV_REPLY_SIZE - 256 + static_cast<int>(len) + 1, DOV_END);
}

// Final reply after a callback that ran inside opened output channels.
void reply_after(const Req &r, const char *error_text) {
    if (error_text && *error_text)
        reply(r, -1, r.objtype, error_text);
    else
        reply(r, 0, r.objtype, nullptr);
}

void do_stop(const Req &r) {
    if (r.p1 != 0 && r.p1 != 1) {
        reply(r, kRcBadParam, kObjSubsystem, nullptr);
        return;
    }
    reply(r, 0, kObjSubsystem, nullptr);
    void (*cb)(void) = r.p1 == 0 ? prof.cb.dae_stop_normal : prof.cb.dae_stop_forced;
    if (cb)
        cb();
    else
        exit(0);
}

void do_status(const Req &r) {
    if (r.p1 != 1 || !prof.cb.dae_long_status) {
        reply(r, kRcRefused, kObjSubsystem, nullptr);
        return;
    }
    dae_output_open__INTERNAL__(r.handle, 1);
    prof.cb.dae_long_status();
    reply_after(r, dae_output_close__INTERNAL__());
}

void do_trace(const Req &r) {
    if (r.p2 != 0 && r.p2 != 1) {
        reply(r, kRcBadParam, kObjSubsystem, nullptr);
        return;
    }
    if ((r.p2 == 1 && !prof.cb.dae_trace_begin) || (r.p2 == 0 && !prof.cb.dae_trace_end)) {
        reply(r, kRcRefused, kObjSubsystem, nullptr);
        return;
    }
    dae_output_open__INTERNAL__(r.handle, 0);
    if (r.p2 == 1)
        prof.cb.dae_trace_begin(r.p1 == 1 ? 1 : 0);
    else
        prof.cb.dae_trace_end();
    reply_after(r, dae_output_close__INTERNAL__());
}

void do_refresh(const Req &r) {
    if (!prof.cb.dae_refresh) {
        reply(r, kRcRefused, kObjSubsystem, nullptr);
        return;
    }
    dae_output_open__INTERNAL__(r.handle, 0);
    prof.cb.dae_refresh();
    reply_after(r, dae_output_close__INTERNAL__());
}

void do_other(const Req &r) {
    if (!prof.cb.dae_other_req) {
        reply(r, kRcRefused, kObjSubsystem, nullptr);
        return;
    }
    dae_output_open__INTERNAL__(r.handle, 0);
    int rc = prof.cb.dae_other_req(r.action, r.p1, r.p2, r.data, r.len);
    const char *err = dae_output_close__INTERNAL__();
    if (rc != 0)
        reply(r, kRcRefused, kObjSubsystem, nullptr);
    else
        reply_after(r, err);
}

// Signal channel handlers: each calls the callback its signal stands for.
extern "C" void on_stop_normal_sig(int) { prof.sig_stop_normal(); }
extern "C" void on_stop_forced_sig(int) { prof.sig_stop_forced(); }
extern "C" void on_stop_exit(int) { _exit(0); }

bool same(const void *a, const void *b) { return a == b; }
template <typename A, typename B>
bool same_fn(A a, B b) {
    return same(reinterpret_cast<const void *>(a), reinterpret_cast<const void *>(b));
}

int set_action(int sig, void (*handler)(int), const sigset_t &mask, int flags,
               dae_error_detail *d) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_mask = mask;
    sa.sa_flags = flags;
    if (sigaction(sig, &sa, nullptr) < 0) {
        DAE_SYSFAIL(d, "sigaction", errno);
        return DAE_E_DOV;
    }
    return 0;
}

int init_signals(dae_error_detail *d) {
    int normal = prof.stop_normal_sig, forced = prof.stop_forced_sig;
    if (normal < 0 || normal > 30 || forced < 0 || forced > 30) {
        DAE_DETAIL(d, "DAE_EM_DOV_SIG");
        return DAE_E_DOV;
    }
    sigset_t mask;
    sigemptyset(&mask);
    if (normal > 0) sigaddset(&mask, normal);
    if (forced > 0) sigaddset(&mask, forced);
    int flags = prof.restart ? SA_RESTART : 0;
    struct Stop {
        int sig;
        void (*cb)(void);
        void (*handler)(int);
    } stops[2] = {{normal, prof.sig_stop_normal, on_stop_normal_sig},
                  {forced, prof.sig_stop_forced, on_stop_forced_sig}};
    for (const Stop &s : stops) {
        if (s.sig == 0) {
            if (s.cb) {
                DAE_DETAIL(d, "DAE_EM_DOV_SIG");
                return DAE_E_DOV;
            }
            continue;
        }
        if (s.sig == SIGTERM) {
            if (!same_fn(s.cb, prof.stop_cancel)) {
                DAE_DETAIL(d, "DAE_EM_DOV_SIG");
                return DAE_E_DOV;
            }
            continue;
        }
        if (normal == forced && !same_fn(prof.sig_stop_normal, prof.sig_stop_forced)) {
            DAE_DETAIL(d, "DAE_EM_DOV_SIG");
            return DAE_E_DOV;
        }
        if (set_action(s.sig, s.cb ? s.handler : on_stop_exit, mask, flags, d)) return DAE_E_DOV;
    }
    return set_action(SIGTERM, prof.stop_cancel ? prof.stop_cancel : SIG_DFL, mask, flags, d);
}

int term_to_cancel(dae_error_detail *d) {
    sigset_t mask;
    sigemptyset(&mask);
    return set_action(SIGTERM, prof.stop_cancel ? prof.stop_cancel : SIG_DFL, mask,
                      prof.restart ? SA_RESTART : 0, d);
}

bool alloc_request(dae_error_detail *d) {
    g_body = prof.cb.dae_other_req ? kBodyLarge : kBodySmall;
    g_buf = static_cast<char *>(calloc(1, kTypeWord + g_body + 1));
    if (!g_buf) {
        DAE_SYSFAIL(d, "malloc", errno);
        return false;
    }
    return true;
}

int init_msq(dae_error_detail *d) {
    if (geteuid() != 0 && getegid() != 0) {
        DAE_DETAIL(d, "DAE_EM_DOV_MSQ_PERM");
        return DAE_E_DOV;
    }
    if (!alloc_request(d)) return DAE_E_DOV;
    int id = msgget(prof.msq_key, 0660);
    if (id < 0) {
        DAE_SYSFAIL(d, "msgget", errno);
        return DAE_E_DOV;
    }
    // Requests carry no proof of their sender: only a queue that no one but
    // its privileged owner can write to is trusted.
    msqid_ds ds{};
    if (msgctl(id, IPC_STAT, &ds) < 0) {
        DAE_SYSFAIL(d, "msgget", errno);
        return DAE_E_DOV;
    }
    if ((ds.msg_perm.mode & 0777) != 0600 ||
        (ds.msg_perm.uid != 0 && ds.msg_perm.uid != geteuid())) {
        DAE_DETAIL(d, "DAE_EM_DOV_MSQ_PERM");
        return DAE_E_DOV;
    }
    g_fd = id;
    return term_to_cancel(d);
}

int init_sock(dae_error_detail *d) {
    if (geteuid() != 0 && getegid() != 0) {
        DAE_DETAIL(d, "DAE_EM_DOV_SOCK_PERM");
        return DAE_E_DOV;
    }
    if (!alloc_request(d)) return DAE_E_DOV;
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(0, reinterpret_cast<sockaddr *>(&ss), &len) < 0) {
        DAE_SYSFAIL(d, "getsockname", errno);
        return DAE_E_DOV;
    }
    int want = prof.want_fd;
    if (want >= 0 && want <= 2) {
        DAE_DETAIL(d, "DAE_EM_DOV_SOCK_FD");
        return DAE_E_DOV;
    }
    int fd;
    if (want < 0) {
        fd = fcntl(0, F_DUPFD, 3);
    } else {
        fd = dup2(0, want);
    }
    if (fd < 0) {
        DAE_SYSFAIL(d, "fcntl", errno);
        return DAE_E_DOV;
    }
    if (want >= 0 && fd != want) {
        close(fd);
        DAE_DETAIL(d, "DAE_EM_DOV_SOCK_DUP");
        return DAE_E_DOV;
    }
    if (close(0) < 0) {
        DAE_SYSFAIL(d, "close", errno);
        return DAE_E_DOV;
    }
    if (!prof.sock_block) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
            DAE_SYSFAIL(d, "fcntl", errno);
            return DAE_E_DOV;
        }
    }
    int fdfl = fcntl(fd, F_GETFD);
    if (fdfl < 0 || fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) < 0) {
        DAE_SYSFAIL(d, "fcntl", errno);
        return DAE_E_DOV;
    }
    g_fd = fd;
    return term_to_cancel(d);
}

}  // namespace

namespace dae {

int dov_fd() { return g_fd; }

int dov_init(dae_error_detail *d) {
    g_fd = -1;
    int rc;
    switch (prof.channel) {
        case kChanSig:
            return init_signals(d);
        case kChanMsq:
            rc = init_msq(d);
            break;
        case kChanSock:
            rc = init_sock(d);
            break;
        default:
            DAE_DETAIL(d, "DAE_EM_DOV_COMM");
            return DAE_E_DOV;
    }
    if (rc) return rc;
    if (!dae_output_init__INTERNAL__(d, prof.cb.dae_long_status != nullptr)) return DAE_E_DOV;
    return 0;
}

}  // namespace dae

extern "C" void dae_DOV_req(void) {
    int saved = errno;
    if (!dae_process_is_the_daemon()) return;
    if (g_fd < 0 || !g_buf) {
        // No controller channel here (a manager that hubd started, or the
        // signal channel): requests come as signals, so wait for one rather
        // than let a serving loop spin.
        pause();
        errno = saved;
        return;
    }
    char *req = g_buf + kTypeWord;
    ssize_t n;
    if (prof.channel == kChanSock) {
        n = recvfrom(g_fd, req, g_body, 0, nullptr, nullptr);
    } else {
        n = msgrcv(g_fd, g_buf, g_body, prof.msq_type, IPC_NOWAIT | MSG_NOERROR);
    }
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) < kRequest) {
        errno = saved;
        return;
    }
    Req r;
    r.handle = dovrrqs(req);
    if (!r.handle) {
        errno = saved;
        return;
    }
    r.objtype = get16(req, kHeader);
    r.action = get16(req, kHeader + 2);
    r.p1 = get16(req, kHeader + 4);
    r.p2 = get16(req, kHeader + 6);
    std::memcpy(r.name, req + kHeader + 8, 30);
    r.name[29] = '\0';
    r.data = nullptr;
    r.len = 0;
    if (static_cast<size_t>(n) > kRequest) {
        req[n] = '\0';
        r.data = req + kRequest;
        r.len = static_cast<int>(n - static_cast<ssize_t>(kRequest));
    }
    bool served = r.action >= DOV_OTHER_MIN || r.action == DOV_STOP || r.action == DOV_STATUS ||
                  r.action == DOV_TRACE || r.action == DOV_REFRESH;
    if (r.action == 0) {
        reply(r, kRcRefused, r.objtype, nullptr);
    } else if (!served) {
        reply(r, kRcBadParam, r.objtype, nullptr);
    } else if (r.objtype != kObjSubsystem) {
        reply(r, kRcRefused, r.objtype, nullptr);
    } else if (r.action >= DOV_OTHER_MIN) {
        do_other(r);
    } else if (r.action == DOV_STOP) {
        do_stop(r);
    } else if (r.action == DOV_STATUS) {
        do_status(r);
    } else if (r.action == DOV_TRACE) {
        do_trace(r);
    } else {
        do_refresh(r);
    }
    errno = saved;
}
