#include "loop.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sched.h"

soc_call soc_call_tbl[kMaxFd];
soc_call wsoc_call_tbl[kMaxFd];
fd_set read_select_mask;
fd_set write_select_mask;
int num_wfds;
int highest_fd = -1;
pv_uint32_t hubd_flags;

sigset_t signal_mask;
volatile sig_atomic_t caught_alrm, caught_term, caught_chld;
volatile sig_atomic_t signal_count;
volatile sig_atomic_t signal_caught_count;
int dsig_pfds[2] = {-1, -1};

gq_list routing_queue;
loop_queue response_queue;
loop_queue command_queue;
loop_hooks ctrl_loop_hooks;
pv_uint32_t loop_count;

// ---- Call tables ----

namespace {

// The wait: an epoll set that mirrors the two masks, since select looks at
// every registered descriptor on every pass, which with 200 sessions was
// most of what a command's round trip cost in the daemon. The masks stay
// the record of what is registered; each pass hands the callbacks the same
// sets, in the same order, that select would have given.
int epoll_fd = -1;
bool in_epoll[kMaxFd];
// A descriptor that epoll refused (one that is not open, or a regular
// file): from then on the loop waits in select over the masks, as select
// reports such a descriptor itself.
bool use_select;

void epoll_forget() {
    if (epoll_fd >= 0) close(epoll_fd);
    epoll_fd = -1;
    for (bool &b : in_epoll) b = false;
    use_select = false;
}

// The epoll set takes the masks' interest in fd.
void epoll_sync(int fd) {
    if (use_select) return;
    pv_uint32_t events = (FD_ISSET(fd, &read_select_mask) ? EPOLLIN : 0u) |
                         (FD_ISSET(fd, &write_select_mask) ? EPOLLOUT : 0u);
    if (events == 0) {
        // A descriptor closed before it was freed has left the set already.
        if (in_epoll[fd] && epoll_fd >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        in_epoll[fd] = false;
        return;
    }
    if (epoll_fd < 0) {
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd < 0) log_syscall_exit(HUBD_WHERE, "epoll_create1", errno);
    }
    epoll_event e = {};
    e.events = events;
    e.data.fd = fd;
    int rc = epoll_ctl(epoll_fd, in_epoll[fd] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e);
    // Closed and opened again since it was added, or added under its
    // number by a registration that closed without freeing.
    if (rc != 0 && errno == ENOENT) rc = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &e);
    if (rc != 0 && errno == EEXIST) rc = epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &e);
    if (rc != 0) {
        use_select = true;
        return;
    }
    in_epoll[fd] = true;
}

// Waits until a registered descriptor is ready and gives the ready ones
// as select would: readable with input, hang-up or error, writable with
// room or error, only where the masks ask; the number of bits set.
int epoll_wait_sets(fd_set *rset, fd_set *wset, bool writing) {
    epoll_event ev[kMaxFd];
    int n = epoll_wait(epoll_fd, ev, kMaxFd, -1);
    FD_ZERO(rset);
    if (writing) FD_ZERO(wset);
    if (n < 0) {
        if (errno != EINTR) log_syscall_exit(HUBD_WHERE, "epoll_wait", errno);
        return 0;  // a signal ends the wait, as in select
    }
    int ready = 0;
    for (int i = 0; i < n; ++i) {
        int fd = ev[i].data.fd;
        pv_uint32_t got = ev[i].events;
        if (fd < 0 || fd >= kMaxFd) continue;
        if ((got & (EPOLLIN | EPOLLHUP | EPOLLERR)) && FD_ISSET(fd, &read_select_mask)) {
            FD_SET(fd, rset);
            ++ready;
        }
        if (writing && (got & (EPOLLOUT | EPOLLERR)) && FD_ISSET(fd, &write_select_mask)) {
            FD_SET(fd, wset);
            ++ready;
        }
    }
    return ready;
}

}  // namespace

void null_func(pv_uint32_t argument) {
    tr_record_printf_1(HUBD_TRC, "main: null_func(0x%08x)\n", argument);
}

void init_call_tables() {
    for (int fd = 0; fd < kMaxFd; ++fd) {
        soc_call_tbl[fd] = {static_cast<pv_uint32_t>(fd), null_func};
        wsoc_call_tbl[fd] = {static_cast<pv_uint32_t>(fd), null_func};
    }
    FD_ZERO(&read_select_mask);
    FD_ZERO(&write_select_mask);
    num_wfds = 0;
    highest_fd = -1;
    epoll_forget();
}

void set_read_select(int fd, soc_callback func, pv_uint32_t argument) {
    hubd_assert(fd >= 0 && fd < kMaxFd, fd, 0, "read descriptor out of range");
    FD_SET(fd, &read_select_mask);
    if (fd > highest_fd) highest_fd = fd;
    soc_call_tbl[fd] = {argument, func};
    epoll_sync(fd);
}

void free_read_select(int fd) {
    hubd_assert(fd >= 0 && fd < kMaxFd && FD_ISSET(fd, &read_select_mask), fd, 0,
                "descriptor not registered for reading");
    FD_CLR(fd, &read_select_mask);
    soc_call_tbl[fd] = {static_cast<pv_uint32_t>(fd), null_func};
    epoll_sync(fd);
    // A descriptor still waiting to write stays within the highest.
    if (fd == highest_fd && !FD_ISSET(fd, &write_select_mask)) {
        for (int lower = fd - 1; lower >= 0; --lower) {
            if (soc_call_tbl[lower].func != null_func || FD_ISSET(lower, &write_select_mask)) {
                highest_fd = lower;
                break;
            }
        }
    }
}

void set_write_select(int fd, soc_callback func, pv_uint32_t argument) {
    hubd_assert(fd >= 0 && fd < kMaxFd, fd, 0, "write descriptor out of range");
    if (!FD_ISSET(fd, &write_select_mask)) {
        FD_SET(fd, &write_select_mask);
        ++num_wfds;
        if (fd > highest_fd) highest_fd = fd;
        epoll_sync(fd);
    }
    wsoc_call_tbl[fd] = {argument, func};
}

void free_write_select(int fd) {
    if (fd < 0 || fd >= kMaxFd || !FD_ISSET(fd, &write_select_mask)) return;
    FD_CLR(fd, &write_select_mask);
    --num_wfds;
    wsoc_call_tbl[fd] = {static_cast<pv_uint32_t>(fd), null_func};
    epoll_sync(fd);
}

// ---- Signals ----

namespace {

void caught(volatile sig_atomic_t *flag) {
    int saved = errno;
    sig_atomic_t pending = signal_caught_count;
    *flag = 1;
    signal_count = signal_count + 1;
    signal_caught_count = signal_caught_count + 1;
    if (pending == 0) {
        // One word per wait: the reader drains the pipe once for all.
        pv_int32_t word = signal_count;
        if (write(dsig_pfds[1], &word, 4) != 4)
            log_assert(HUBD_WHERE, static_cast<pv_uint32_t>(errno), 0, "write");
    }
    errno = saved;
}

void set_handler(int sig, void (*handler)(int), int flags) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sa.sa_mask = signal_mask;
    sa.sa_flags = flags;
    if (sigaction(sig, &sa, nullptr) != 0) log_syscall_exit(HUBD_WHERE, "sigaction", errno);
}

void set_sigmask(int how) {
    int rc = pthread_sigmask(how, &signal_mask, nullptr);
    if (rc != 0) log_syscall_exit(HUBD_WHERE, "pthread_sigmask", rc);
}

}  // namespace

void catch_alrm(int) { caught(&caught_alrm); }
void catch_term(int) { caught(&caught_term); }
void catch_chld(int) { caught(&caught_chld); }

void dsig_read(pv_uint32_t) {
    signal_caught_count = signal_caught_count - 1;
    if (signal_caught_count > 0) return;  // the pipe stays readable for the next pass
    char block[256];
    for (;;) {
        ssize_t n = read(dsig_pfds[0], block, sizeof block);
        if (n <= 0) {
            int error = errno;
            hubd_assert(n < 0 && error == EAGAIN, n, error, "read");
            return;
        }
        tr_record_values_32_1(HUBD_TRC, 3, 1, static_cast<pv_uint32_t>(n / 4));
    }
}

void install_signal_pipe() {
    if (pipe(dsig_pfds) != 0) log_syscall_exit(HUBD_WHERE, "pipe", errno);
    hubd_assert(dsig_pfds[0] < kMaxFd, dsig_pfds[0], 0, "signal pipe descriptor");
    if (fcntl(dsig_pfds[0], F_SETFL, O_NONBLOCK) != 0) log_syscall_exit(HUBD_WHERE, "fcntl", errno);
    set_read_select(dsig_pfds[0], dsig_read, 0);

    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    if (sigaction(SIGPIPE, &ign, nullptr) != 0) log_syscall_exit(HUBD_WHERE, "sigaction", errno);
    sigemptyset(&signal_mask);
    sigaddset(&signal_mask, SIGALRM);
    sigaddset(&signal_mask, SIGTERM);
    sigaddset(&signal_mask, SIGCHLD);
    set_handler(SIGALRM, catch_alrm, SA_RESTART);
    set_handler(SIGTERM, catch_term, SA_RESTART);
    set_handler(SIGCHLD, catch_chld, SA_RESTART | SA_NOCLDSTOP);
    int rc = pthread_sigmask(SIG_SETMASK, &signal_mask, nullptr);
    if (rc != 0) log_syscall_exit(HUBD_WHERE, "pthread_sigmask", rc);
}

// ---- Queues ----

void loop_enqueue(loop_queue *q, loop_link *block) { queue_append(q->head, q->tail, block); }

// ---- The loop ----

namespace {

[[noreturn]] void stop(pv_int32_t cause) {
    log_error(HUBD_INFO_1_ST, HUBD_WHERE, HUBD_EVENT_INFO, &cause, sizeof cause, nullptr);
    hubd_exit(0);
}

void drain(loop_queue *q, void (*each)(loop_link *)) {
    for (loop_link *b = q->head; b != nullptr;) {
        loop_link *next = b->next;
        if (each != nullptr) each(b);
        b = next;
    }
    q->head = q->tail = nullptr;
}

}  // namespace

void ctrl_loop_once() {
    ++loop_count;
    tr_record_values_32_1(HUBD_TRC, 0, 1, loop_count);
    fd_set rset = read_select_mask, wset;
    bool writing = num_wfds > 0;
    if (writing) wset = write_select_mask;
    int nfds = highest_fd + 1;

    set_sigmask(SIG_UNBLOCK);
    int ready = 0;
    // A signal ends the wait: this pass takes its flag. Waiting again
    // would count on its handler having written the pipe already; a
    // runtime that runs handlers at its next library call instead (the
    // thread checker does, and select is not such a call) would leave the
    // loop asleep with the timer's SIGALRM unhandled.
    if (!(hubd_flags & HUBD_SKIP_WAIT) && !use_select && epoll_fd >= 0) {
        ready = epoll_wait_sets(&rset, &wset, writing);
    } else if (!(hubd_flags & HUBD_SKIP_WAIT)) {
        ready = select(nfds, &rset, writing ? &wset : nullptr, nullptr, nullptr);
        if (ready < 0) {
            if (errno != EINTR) log_syscall_exit(HUBD_WHERE, "select", errno);
            ready = 0;
        }
    } else {
        FD_ZERO(&rset);
    }
    hubd_flags &= ~HUBD_SKIP_WAIT;
    set_sigmask(SIG_BLOCK);

    if (caught_term) stop(3);
    if (caught_chld) {
        caught_chld = 0;
        if (ctrl_loop_hooks.bury_children != nullptr) ctrl_loop_hooks.bury_children();
    }
    if (caught_alrm) {
        caught_alrm = 0;
        sched_process_work_queue();
    }
    if (writing) {
        for (int fd = 0; fd < nfds && ready > 0; ++fd) {
            if (!FD_ISSET(fd, &wset)) continue;
            tr_record_values_32_1(HUBD_TRC, 1, 1, static_cast<pv_uint32_t>(fd));
            wsoc_call_tbl[fd].func(wsoc_call_tbl[fd].argument);
            --ready;
        }
    }
    for (int fd = 0; fd < nfds && ready > 0; ++fd) {
        if (!FD_ISSET(fd, &rset)) continue;
        tr_record_values_32_1(HUBD_TRC, 2, 1, static_cast<pv_uint32_t>(fd));
        soc_call_tbl[fd].func(soc_call_tbl[fd].argument);
        --ready;
    }
    auto query_awake = [] {
        sched_process_qry_awake_queue();
        if (ctrl_loop_hooks.complete_responses != nullptr) ctrl_loop_hooks.complete_responses();
    };
    if (hubd_flags & HUBD_QRY_AWAKE) query_awake();
    if (hubd_flags & HUBD_AWAKE) sched_process_awake_queue();
    if (hubd_flags & HUBD_IMMED_OBSV) {
        hubd_flags &= ~HUBD_IMMED_OBSV;
        if (ctrl_loop_hooks.observe_immediate != nullptr) ctrl_loop_hooks.observe_immediate();
        if (hubd_flags & HUBD_QRY_AWAKE) query_awake();
    }
    if (ctrl_loop_hooks.own_cmds_due != nullptr) ctrl_loop_hooks.own_cmds_due();
    while (routing_queue.head != nullptr) {
        tr_record_id_1(HUBD_TRC, 4);
        gq_elem *list = routing_queue.head;
        routing_queue.head = routing_queue.tail = nullptr;
        hubd_assert(ctrl_loop_hooks.route != nullptr, 0, 0,
                    "command groups queued without routing");
        ctrl_loop_hooks.route(list);
    }
    if (ctrl_loop_hooks.send_to_peers != nullptr) ctrl_loop_hooks.send_to_peers();
    drain(&response_queue, ctrl_loop_hooks.send_response);
    if (ctrl_loop_hooks.send_to_peers != nullptr) ctrl_loop_hooks.send_to_peers();
    drain(&command_queue, ctrl_loop_hooks.send_command);
    if (hubd_flags & (HUBD_STOP_NORMAL | HUBD_STOP_FORCED))
        stop(hubd_flags & HUBD_STOP_NORMAL ? 1 : 2);
}

void ctrl_loop() {
    for (;;) ctrl_loop_once();
}
