// fakerm: a scripted resource manager, the manager side of the wire format
// in <pv/rm_format.h>. It takes the manager's lock, listens on its socket,
// identifies itself on hubd's rmsrv socket, answers what hubd sends from a
// script, and injects faults on cue. Everything it sees goes into its log,
// one line per event, so that a test can compare exact bytes.
//
//   fakerm SCRIPT [ARGS...]
//
// Script lines (# starts a comment); waits take a bound in milliseconds:
//   cluster ID | name NAME | log PATH     where it runs and what it records
//   lock | unlock                         the lock "/var/pv/%s/lck/mc/RM%s"
//   listen | unlisten                     the socket "/var/pv/%s/soc/mc/RM%s.0"
//   ident ID [version=V offset=O kind=K length=L code=C]   one 0x2001 on rmsrv
//   accept [MS]                           hubd's connection back
//   recv [MS]                             one whole message: "recv HEX"
//   expect CODE [MS]                      recv; its first packet must have CODE
//   attach                                the segment of the last 0x1002:
//                                         "segment ID SIZE redzone=ok|bad"
//   shmseg ID|-1|last                     0x2002 naming a segment
//   exhausted                             0x2009
//   respond                               a response per command and target of
//                                         the last command group, its target
//                                         entry echoed verbatim
//   send HEX | partial HEX                a raw message | bytes, then nothing
//   sendfile PATH                         the bytes of a file as they are; hubd
//                                         may close before all are written
//   hangup                                close the connection to hubd
//   eof [MS]                              wait until hubd closes: "eof"
//   wait FILE [MS]                        the test's cue: until FILE exists
//   print TEXT | args | fds               stdout | "args N A1 A2..." | "fds N"
//   exit N | kill9
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pv/rm_format.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <pv/testing/fdio.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Script lines share this state, so cluster, name and log affect only the lines run after them.
std::string cluster = "testcl", name = "FakeRM", log_path;
// Each is -1 while not open. The session with hubd is conn_fd, one at a time; "fds" leaves all
// three out of its count.
int lock_fd = -1, listen_fd = -1, conn_fd = -1;
// Kept whole, header included, so that offsets found in the message index it directly. "expect"
// and "respond" read it.
std::vector<unsigned char> last_msg;
// Set by recv_message, used by "attach" and "shmseg last"; -1 until hubd names a segment.
int last_segment = -1;

// The file is opened and closed for each line, so nothing sits in a buffer when "kill9" strikes
// and no log descriptor shows up in "fds". Without a log path, or when the open fails, the line is
// dropped.
void note(const std::string &line) {
    if (log_path.empty()) return;
    int fd = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    std::string l = line + "\n";
    ssize_t n = write(fd, l.data(), l.size());
    (void)n;
    close(fd);
}

// Logs before it exits, so the reason is in the log as well as on stderr. Status 2 is also what a
// usage error returns.
[[noreturn]] void fail(const std::string &why) {
    note("fail " + why);
    std::fprintf(stderr, "fakerm: %s\n", why.c_str());
    std::exit(2);
}

std::string hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Takes digits in pairs; a lone last digit is ignored, so "0a1" gives the single byte 0a.
std::vector<unsigned char> unhex(const std::string &s) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// The format must hold two %s, first the cluster, then the name. With the defaults,
// "/var/pv/%s/lck/mc/RM%s" becomes "/var/pv/testcl/lck/mc/RMFakeRM".
std::string path(const char *format) {
    char b[512];
    std::snprintf(b, sizeof b, format, cluster.c_str(), name.c_str());
    return b;
}

sockaddr_un address_of(const std::string &p) {
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    return a;
}

// A signal restarts the wait with the full bound. A hang-up also counts as readable, so the read
// that follows is what finds the end of file.
bool wait_readable(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    int rc;
    while ((rc = poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return rc > 0;
}

// A failed write ends the program. "sendfile" calls send_all itself because there a cut connection
// is an accepted outcome.
void write_all(int fd, const void *data, size_t n) {
    if (!pv::testing::send_all(fd, data, n)) fail("write: " + std::string(std::strerror(errno)));
}

// Grows the buffer when the field lies past its end, filling any gap with zeros. Values go out in
// host byte order.
template <class T>
void put(std::vector<unsigned char> &b, size_t at, T v) {
    if (b.size() < at + sizeof v) b.resize(at + sizeof v);
    std::memcpy(b.data() + at, &v, sizeof v);
}
// A field that reaches past the end reads as 0, so a short message yields zeros to the callers
// instead of an out-of-range read.
template <class T>
T get(const std::vector<unsigned char> &b, size_t at) {
    T v{};
    if (at + sizeof v <= b.size()) std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// One message as the library's writer frames it: 12 + 8n, then packets.
void send_packets(const std::vector<std::vector<unsigned char>> &packets) {
    // One 24-byte packet gives a 20-byte header, offset 20 in the slot at byte 12, and a total
    // length of 44.
    size_t n = packets.size();
    std::vector<unsigned char> m(RMI_MSG_HDR_SIZE(n), 0);
    m[4] = RMI_MSG_VERSION;
    m[5] = RMI_MSG_LITTLE_ENDIAN;
    m[6] = RMI_MSG_PROTO_RM;
    put<uint32_t>(m, 8, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
        put<uint32_t>(m, 12 + 8 * i, static_cast<uint32_t>(m.size()));
        m.insert(m.end(), packets[i].begin(), packets[i].end());
    }
    // The length goes in last because it is known only once the packets are appended.
    put<uint32_t>(m, 0, static_cast<uint32_t>(m.size()));
    write_all(conn_fd, m.data(), m.size());
    note("sent " + hex(m.data(), m.size()));
}

// The length is both the buffer's size and the size claimed in word 0; the rest stays zero for the
// caller to fill in.
std::vector<unsigned char> notification(uint16_t code, uint32_t length) {
    std::vector<unsigned char> p(length, 0);
    put<uint32_t>(p, 0, RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, length));
    put<uint16_t>(p, 4, code);
    return p;
}

// The bound applies to each wait, not to the whole read. A time-out ends the program, while end of
// file or a read error returns false for the caller to log.
bool read_exact(int fd, unsigned char *p, size_t n, int ms) {
    while (n > 0) {
        if (!wait_readable(fd, ms)) fail("timed out reading from hubd");
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Returns false when hubd closes, whether between messages or in the middle of one; both are
// logged as "eof".
bool recv_message(int ms) {
    unsigned char head[4];
    if (!read_exact(conn_fd, head, 4, ms)) {
        note("eof");
        return false;
    }
    uint32_t length;
    std::memcpy(&length, head, 4);
    // The length includes the four bytes already read, so the lower bound also keeps length - 4
    // from wrapping around. The upper bound is 64 MiB.
    if (length < 8 || length > (64u << 20)) fail("bad length word " + std::to_string(length));
    last_msg.assign(head, head + 4);
    last_msg.resize(length);
    if (!read_exact(conn_fd, last_msg.data() + 4, length - 4, ms)) {
        note("eof");
        return false;
    }
    note("recv " + hex(last_msg.data(), last_msg.size()));
    // Remember the segment that hubd names.
    uint32_t n = get<uint32_t>(last_msg, 8);
    // Every packet's code is looked at, not just the first one's; if several name a segment, the
    // last one wins.
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t off = get<uint32_t>(last_msg, 12 + 8 * i);
        if (get<uint16_t>(last_msg, off + 4) == RMI_NOTIFY_SHMSEG_ID)
            last_segment = static_cast<int>(get<uint32_t>(last_msg, off + 20));
    }
    return true;
}

// Walks targets on the outside and commands on the inside, and sends all the responses in one
// message. With three commands and two targets whose first indexes are 0 and 2, that makes 3 + 1 =
// 4 responses.
void respond() {
    std::vector<std::vector<unsigned char>> out;
    uint32_t n = get<uint32_t>(last_msg, 8);
    for (uint32_t i = 0; i < n; ++i) {
        size_t g = get<uint32_t>(last_msg, 12 + 8 * i);
        if (RMI_PKT_KIND(get<uint32_t>(last_msg, g)) != RMI_PKT_CMDGRP) continue;
        uint32_t targets = get<uint32_t>(last_msg, g + 16);
        uint32_t cmds = get<uint32_t>(last_msg, g + 20);
        // Offsets inside a command group count from the group's own start, so g is added to get an
        // index into the message.
        size_t toff = g + get<uint32_t>(last_msg, g + 48);
        for (uint32_t t = 0; t < targets; ++t) {
            size_t te = toff + 12 * t;
            uint16_t first = get<uint16_t>(last_msg, te + 2);
            // A target's entry holds the index of the first command to answer for it; earlier
            // commands get no response for that target.
            for (uint32_t c = first; c < cmds; ++c) {
                size_t co = g + get<uint32_t>(last_msg, g + 56 + 8 * c);
                uint16_t code = get<uint16_t>(last_msg, co + 4);
                std::vector<unsigned char> r(RMI_RSP_SIMPLE_SIZE, 0);
                // This command carries a count at byte 8 and 16-bit values from byte 12. Its
                // response repeats the count at 36 and gives each value a 12-byte entry from 40,
                // so for two values the entries start at 40 and 52.
                if (code == RMI_CMD_BIND_RCCP) {
                    uint32_t k = get<uint32_t>(last_msg, co + 8);
                    r.assign(RMI_RSP_COUNT_SIZE(k), 0);
                    put<uint32_t>(r, 36, k);
                    for (uint32_t j = 0; j < k; ++j) {
                        put<uint16_t>(r, 40 + 12 * j, get<uint16_t>(last_msg, co + 12 + 2 * j));
                        put<uint32_t>(r, 44 + 12 * j, RMI_NO_OFFSET);
                    }
                } else {
                    put<uint32_t>(r, 36, RMI_NO_OFFSET);
                }
                put<uint32_t>(r, 0,
                              RMI_PKT_WORD0(RMI_PKT_RESPONSE, static_cast<uint32_t>(r.size())));
                put<uint16_t>(r, 4, code);
                put<uint16_t>(r, 6, RMI_RSP_FINAL);
                // The two words after the group's first word are echoed, and the command index
                // counts within the whole group, not from first, so that a response can be tied to
                // its command.
                put<uint32_t>(r, 8, get<uint32_t>(last_msg, g + 4));
                put<uint32_t>(r, 12, get<uint32_t>(last_msg, g + 8));
                put<uint32_t>(r, 16, c);
                std::memcpy(r.data() + 20, last_msg.data() + te, 12);
                out.push_back(r);
            }
        }
    }
    // Without a command group in the last message nothing is sent, and no "sent" line is logged.
    if (!out.empty()) send_packets(out);
}

// Starts from well-formed defaults and lets each key=value replace one field. The message size and
// the packet's place at byte 20 stay fixed, so an overridden length or offset can deliberately
// disagree with the bytes sent.
void ident(const std::vector<std::string> &w) {
    std::vector<unsigned char> m(RMI_IDENT_MSG_SIZE, 0);
    uint32_t version = RMI_MSG_VERSION, offset = RMI_IDENT_PKT_OFFSET, kind = RMI_PKT_NOTIFICATION,
             length = RMI_NOTIFY_RMGR_ID_SIZE, code = RMI_NOTIFY_RMGR_ID;
    for (size_t i = 2; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        // Base 0 accepts both decimal and 0x numbers. Keys not listed below have no effect.
        uint32_t v = static_cast<uint32_t>(std::stoul(w[i].substr(eq + 1), nullptr, 0));
        std::string k = w[i].substr(0, eq);
        if (k == "version") version = v;
        if (k == "offset") offset = v;
        if (k == "kind") kind = v;
        if (k == "length") length = v;
        if (k == "code") code = v;
    }
    put<uint32_t>(m, 0, RMI_IDENT_MSG_SIZE);
    m[4] = static_cast<unsigned char>(version);
    m[5] = RMI_MSG_LITTLE_ENDIAN;
    m[6] = RMI_MSG_PROTO_RM;
    put<uint32_t>(m, 8, 1);
    put<uint32_t>(m, 12, offset);
    // The kind fills the top byte and the length the rest: kind=1 length=0x18 gives 0x01000018.
    put<uint32_t>(m, 20, (kind << 24) | length);
    put<uint16_t>(m, 24, static_cast<uint16_t>(code));
    put<uint16_t>(m, 40, static_cast<uint16_t>(std::stoul(w.at(1), nullptr, 0)));
    // This connection is separate from conn_fd, which comes from "accept", and lasts for one
    // identification only.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = address_of("/var/pv/" + cluster + "/soc/mc/rmsrv");
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        fail("connect rmsrv: " + std::string(std::strerror(errno)));
    write_all(fd, m.data(), m.size());
    note("ident " + hex(m.data(), m.size()));
    // hubd closes the connection once it has read the identification.
    char c;
    // Having no close within ten seconds is not a failure here; the log just lacks "ident closed".
    if (wait_readable(fd, 10000) && read(fd, &c, 1) == 0) note("ident closed");
    close(fd);
}

void run(const std::vector<std::string> &w, int argc, char **argv) {
    const std::string &op = w[0];
    // The argument at index i as a wait in milliseconds, or ten seconds when the line leaves it
    // out.
    auto ms = [&](size_t i) { return w.size() > i ? std::stoi(w[i]) : 10000; };
    if (op == "cluster") {
        cluster = w.at(1);
    } else if (op == "name") {
        name = w.at(1);
    } else if (op == "log") {
        log_path = w.at(1);
    } else if (op == "lock") {
        // The record lock covers the first four bytes and lasts while the descriptor stays open,
        // so lock_fd is kept. F_SETLK does not wait: a lock held by another process fails at once.
        lock_fd = open(path("/var/pv/%s/lck/mc/RM%s").c_str(), O_RDWR | O_CREAT, 0644);
        struct flock l = {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_len = 4;
        if (lock_fd < 0 || fcntl(lock_fd, F_SETLK, &l) != 0) fail("lock");
        note("locked");
    } else if (op == "unlock") {
        // Closing the file releases the process's record lock, so no explicit unlock is needed.
        close(lock_fd);
        lock_fd = -1;
        note("unlocked");
    } else if (op == "listen") {
        std::string p = path("/var/pv/%s/soc/mc/RM%s.0");
        // A socket file left from an earlier run would make bind fail.
        unlink(p.c_str());
        listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = address_of(p);
        if (bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listen_fd, 8) != 0)
            fail("listen: " + std::string(std::strerror(errno)));
        note("listening");
    } else if (op == "unlisten") {
        close(listen_fd);
        // Closing a Unix socket leaves its name in the file system, so the file is removed
        // separately.
        unlink(path("/var/pv/%s/soc/mc/RM%s.0").c_str());
        listen_fd = -1;
        note("unlistened");
    } else if (op == "ident") {
        ident(w);
    } else if (op == "accept") {
        if (!wait_readable(listen_fd, ms(1))) fail("no connection from hubd");
        conn_fd = accept(listen_fd, nullptr, nullptr);
        note("accepted");
    } else if (op == "recv") {
        // The result is ignored on purpose: a close is logged as "eof" and the script goes on.
        recv_message(ms(1));
    } else if (op == "expect") {
        // The bound is the third word here because the second is the code. A close counts as a
        // failure, unlike in "recv".
        if (!recv_message(ms(2))) fail("eof instead of " + w.at(1));
        uint32_t off = get<uint32_t>(last_msg, 12);
        uint16_t code = get<uint16_t>(last_msg, off + 4);
        if (code != std::stoul(w.at(1), nullptr, 0))
            fail("unexpected code " + std::to_string(code));
    } else if (op == "attach") {
        shmid_ds ds = {};
        // IPC_STAT supplies the size for the log line and screens out an id that does not exist
        // before shmat is tried. The mapping is kept until the process ends.
        void *a = shmctl(last_segment, IPC_STAT, &ds) == 0 ? shmat(last_segment, nullptr, 0)
                                                           : reinterpret_cast<void *>(-1);
        if (a == reinterpret_cast<void *>(-1)) fail("attach " + std::to_string(last_segment));
        // A mismatch is only logged as "bad", leaving the verdict to the test.
        bool ok = std::memcmp(a, RMI_SHM_MAGIC, sizeof RMI_SHM_MAGIC) == 0;
        note("segment " + std::to_string(last_segment) + " " + std::to_string(ds.shm_segsz) +
             " redzone=" + (ok ? "ok" : "bad"));
    } else if (op == "shmseg") {
        // The value sits at byte 20, behind the 20-byte header, so the packet has 24 bytes. An id
        // of -1 goes out as 0xffffffff.
        auto p = notification(RMI_NOTIFY_SHMSEG_ID_ANSWER, 24);
        int id = w.at(1) == "last" ? last_segment : std::stoi(w.at(1));
        put<uint32_t>(p, 20, static_cast<uint32_t>(id));
        send_packets({p});
    } else if (op == "exhausted") {
        send_packets({notification(RMI_NOTIFY_SHMSEG_EXHAUSTED, 20)});
    } else if (op == "respond") {
        respond();
    } else if (op == "send" || op == "partial") {
        // Both write exactly the given bytes and differ only in the logged word; what makes a
        // message partial is its content.
        auto b = unhex(w.at(1));
        write_all(conn_fd, b.data(), b.size());
        note(op + " " + w.at(1));
    } else if (op == "sendfile") {
        std::ifstream in(w.at(1), std::ios::binary);
        if (!in) fail("no file " + w.at(1));
        // The extra parentheses keep this from being parsed as a function declaration.
        std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A message hubd refuses ends the connection, maybe before the end.
        bool whole = pv::testing::send_all(conn_fd, b.data(), b.size());
        // The number is the file's size even after "cut", not the count of bytes that got through.
        note(std::string("sendfile ") + (whole ? "whole " : "cut ") + std::to_string(b.size()));
    } else if (op == "hangup") {
        // The listening socket stays open, so a later "accept" can take a new connection.
        close(conn_fd);
        conn_fd = -1;
        note("hangup");
    } else if (op == "eof") {
        // Data still arriving is read and dropped, and each arrival starts the bound afresh. A
        // read error counts as the close too.
        while (wait_readable(conn_fd, ms(1))) {
            char b[4096];
            if (read(conn_fd, b, sizeof b) <= 0) {
                note("eof");
                return;
            }
        }
        fail("hubd did not close the connection");
    } else if (op == "wait") {
        // Polls every 10 ms and adds up the nominal sleeps, so the bound is approximate.
        timespec step = {0, 10 * 1000 * 1000};
        for (int waited = 0; access(w.at(1).c_str(), F_OK) != 0; waited += 10) {
            if (waited > ms(2)) fail("no cue " + w.at(1));
            nanosleep(&step, nullptr);
        }
    } else if (op == "print") {
        std::string text;
        // Words are joined by single spaces; the script's own spacing is lost.
        for (size_t i = 1; i < w.size(); ++i) text += (i > 1 ? " " : "") + w[i];
        std::printf("%s\n", text.c_str());
        // Flushed at once because a piped stdout is buffered, and "kill9" would lose the text.
        std::fflush(stdout);
    } else if (op == "args") {
        // main drops the program name, so argv[0] is the script here: "fakerm s a b" logs "args 2
        // a b".
        std::string line = "args " + std::to_string(argc - 1);
        for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
        note(line);
    } else if (op == "fds") {
        int n = 0;
        // Starts after the standard streams and skips the sockets and lock opened by the script,
        // which leaves descriptors inherited from the parent.
        for (int fd = 3; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) >= 0 && fd != lock_fd && fd != listen_fd && fd != conn_fd) ++n;
        struct stat in;
        bool null_in = fstat(0, &in) == 0 && S_ISCHR(in.st_mode);
        note("fds " + std::to_string(n) + " stdin=" + (null_in ? "null" : "other") +
             " path=" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
    } else if (op == "exit") {
        note("exit " + w.at(1));
        std::exit(std::stoi(w.at(1)));
    } else if (op == "kill9") {
        note("kill9");
        // No cleanup runs, so the socket file stays behind, while the kernel drops the record
        // lock.
        kill(getpid(), SIGKILL);
    } else {
        fail("unknown script line " + op);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fakerm SCRIPT [ARGS...]\n");
        return 2;
    }
    // With the signal ignored, writing to a connection hubd has closed returns an error that can
    // be logged, instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    // The whole script is read first: "fds" counts what the manager inherited.
    std::vector<std::string> lines;
    {
        // The stream closes at the end of this block, before any line runs, so it is not counted
        // as inherited.
        std::ifstream script(argv[1]);
        if (!script) fail(std::string("no script ") + argv[1]);
        for (std::string line; std::getline(script, line);) lines.push_back(line);
    }
    for (const std::string &line : lines) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        // A # counts only at the start of a line's first word; further along it is part of an
        // argument.
        if (w.empty() || w[0][0] == '#') continue;
        run(w, argc - 1, argv + 1);
    }
    return 0;
}
