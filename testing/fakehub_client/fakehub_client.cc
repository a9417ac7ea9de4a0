// The scripted client-side daemon of the tests.
#include "pv/testing/fakehub_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <pv/testing/fdio.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fakehub {

namespace {

uint32_t get32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void put32(Bytes &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

void pad8(Bytes &b) { b.resize((b.size() + 7) & ~size_t(7), 0); }

// One response: the prefix, the body, then the error part's strings and
// argument vector when it has arguments.
Bytes response(const Answer &a, uint32_t word, uint32_t id, uint32_t reg_id = HUBCP_NO_ID) {
    Bytes r(56, 0);
    r.insert(r.end(), a.body.begin(), a.body.end());
    pad8(r);
    put32(r, 4, word);
    put32(r, 8, id);
    put32(r, 12, a.flags);
    put32(r, 16, reg_id);
    put32(r, 20, a.data_offset);
    put32(r, 24, a.data_length);
    put32(r, 32, a.errnum);
    put32(r, 36, HUBCP_NO_OFFSET);
    put32(r, 40, HUBCP_NO_OFFSET);
    put32(r, 44, HUBCP_NO_OFFSET);
    put32(r, 52, 0xFFFFFFFFu);
    if (!a.args.empty()) {
        std::vector<uint32_t> str_at(a.args.size(), 0);
        for (size_t i = 0; i < a.args.size(); i++) {
            if (!a.args[i].is_string) continue;
            str_at[i] = (uint32_t)r.size();
            r.insert(r.end(), a.args[i].str.begin(), a.args[i].str.end());
            r.push_back(0);
        }
        pad8(r);
        uint32_t vec = (uint32_t)r.size();
        r.resize(r.size() + 16 * a.args.size(), 0);
        for (size_t i = 0; i < a.args.size(); i++) {
            size_t at = vec + 16 * i;
            put32(r, at, a.args[i].is_string ? 5u : 0u);  // CHAR_STR or INT
            put32(r, at + 8, a.args[i].is_string ? str_at[i] : (uint32_t)a.args[i].value);
        }
        put32(r, 44, vec);
        put32(r, 48, (uint32_t)a.args.size());
    }
    put32(r, 0, (uint32_t)r.size());
    return r;
}

}  // namespace

FakeHub::FakeHub(std::vector<Step> script) : script_(std::move(script)) {
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
}

FakeHub::~FakeHub() {
    finish(100);
    if (thread_.joinable()) {
        if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
        thread_.join();
    }
    if (listen_fd_ >= 0) close(listen_fd_);
    if (!path_.empty()) unlink(path_.c_str());
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

void FakeHub::note(const std::string &what) {
    std::lock_guard<std::mutex> l(mu_);
    problems_.push_back(what);
}

void FakeHub::listen_local() {
    std::ifstream cur("/var/pv/cfg/current_cluster");
    std::string key;
    std::getline(cur, key);
    std::ifstream def("/var/pv/" + key + "/cfg/nodedef.cfg");
    std::string node, u1, u2, id;
    def >> node >> u1 >> u2 >> id;
    path_ = "/var/pv/" + id + "/soc/mc/clsrv";
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    unlink(path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 4) != 0)
        note("cannot listen on " + path_ + ": " + strerror(errno));
}

void FakeHub::listen_tcp(uint16_t port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 4) != 0)
        note("cannot listen on port " + std::to_string(port) + ": " + strerror(errno));
}

void FakeHub::start() {
    thread_ = std::thread([this] { serve(); });
}

bool FakeHub::finish(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> l(mu_);
            if (done_) break;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (thread_.joinable()) thread_.join();
    return true;
}

std::vector<Received> FakeHub::received() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
}

std::vector<std::string> FakeHub::problems() {
    std::lock_guard<std::mutex> l(mu_);
    return problems_;
}

// Reads one message, or returns false when the client closed (or the fake
// is told to stop).
bool FakeHub::read_message(int fd, Bytes *msg) {
    msg->clear();
    size_t want = 4;
    while (msg->size() < want) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (p[1].revents) return false;
        uint8_t buf[4096];
        size_t room = std::min(sizeof buf, want - msg->size());
        ssize_t n = read(fd, buf, room);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        msg->insert(msg->end(), buf, buf + n);
        if (want == 4 && msg->size() == 4) {
            want = get32(msg->data());
            if (want < 28 || want > (64u << 20)) {
                note("bad message length " + std::to_string(want));
                return false;
            }
        }
    }
    return true;
}

void FakeHub::serve() {
    int fd = -1;
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    if (p[0].revents & POLLIN) fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    uint32_t seq = 1;
    for (size_t k = 0; fd >= 0 && k < script_.size(); k++) {
        const Step &st = script_[k];
        Bytes m;
        if (!read_message(fd, &m)) {
            note("step " + std::to_string(k) + ": the client closed before its message");
            break;
        }
        Received r;
        uint32_t n = get32(&m[24]);
        memcpy(&r.group_flags, &m[14], 2);
        for (uint32_t i = 0; i < n && 28 + 4 * i + 4 <= m.size(); i++) {
            uint32_t at = get32(&m[28 + 4 * i]);
            if (at + 8 > m.size() || at + get32(&m[at]) > m.size()) {
                note("step " + std::to_string(k) + ": command " + std::to_string(i) +
                     " lies outside the message");
                break;
            }
            r.commands.emplace_back(m.begin() + at, m.begin() + at + get32(&m[at]));
        }
        std::vector<uint32_t> words;
        for (const Bytes &c : r.commands) words.push_back(get32(&c[4]));
        if (words != st.words) note("step " + std::to_string(k) + ": unexpected command words");
        {
            std::lock_guard<std::mutex> l(mu_);
            received_.push_back(r);
        }
        if (st.fault == Fault::close_on_receipt) break;
        if (st.fault == Fault::no_answer) continue;
        std::vector<Bytes> items;
        for (const Answer &a : st.answers) {
            uint32_t word = 0, id = HUBCP_NO_ID, reg = HUBCP_NO_ID;
            Received src;
            {
                std::lock_guard<std::mutex> l(mu_);
                if (a.step < 0)
                    src = r;
                else if ((size_t)a.step < received_.size())
                    src = received_[a.step];
            }
            if (a.cmd_index < src.commands.size()) {
                const Bytes &c = src.commands[a.cmd_index];
                word = get32(&c[4]);
                id = get32(&c[8]);
                // The daemon returns a registration's id unchanged.
                if (word & (HUBCP_CMD_FLAG_REGISTRATION | HUBCP_CMD_FLAG_UNREGISTRATION))
                    reg = get32(&c[16]);
            }
            items.push_back(response(a, word, id, reg));
        }
        if (!items.empty() && !send_items(fd, items, &seq)) {
            note("step " + std::to_string(k) + ": the answer could not be written");
            break;
        }
        std::vector<Bytes> events;
        for (const Event &ev : st.events) {
            size_t at = ev.step < 0 ? k : (size_t)ev.step;
            uint32_t reg = HUBCP_NO_ID;
            {
                std::lock_guard<std::mutex> l(mu_);
                if (at < received_.size() && ev.cmd_index < received_[at].commands.size())
                    reg = get32(&received_[at].commands[ev.cmd_index][16]);
            }
            Answer a;
            a.body = ev.body;
            Bytes item = response(a, ev.word, HUBCP_NO_ID, reg);
            events.push_back(item);
        }
        if (!events.empty() && !send_items(fd, events, &seq)) {
            note("step " + std::to_string(k) + ": the events could not be written");
            break;
        }
        if (st.fault == Fault::close_after_answer) break;
    }
    // Past the script: wait for the client to close, unless a fault ended it.
    bool closing = !script_.empty() && (script_.back().fault == Fault::close_on_receipt ||
                                        script_.back().fault == Fault::close_after_answer);
    if (fd >= 0 && !closing) {
        Bytes m;
        while (read_message(fd, &m)) note("a message past the end of the script");
    }
    if (fd >= 0) close(fd);
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
}

bool FakeHub::send_items(int fd, const std::vector<Bytes> &items, uint32_t *seq) {
    {
        uint32_t hdr = HUBCP_HDR_LEN(items.size());
        Bytes out(hdr, 0);
        out[4] = HUBCP_VERSION;
        out[5] = HUBCP_BYTE_ORDER_LITTLE;
        out[6] = HUBCP_PROTO_TYPE;
        put32(out, 8, HUBCP_MAGIC);
        uint16_t kind = HUBCP_KIND_RESPONSES;
        memcpy(&out[12], &kind, 2);
        put32(out, 16, (*seq)++);
        put32(out, 20, hdr);
        put32(out, 24, (uint32_t)items.size());
        for (size_t i = 0; i < items.size(); i++) {
            put32(out, 28 + 4 * i, (uint32_t)out.size());
            out.insert(out.end(), items[i].begin(), items[i].end());
        }
        put32(out, 0, (uint32_t)out.size());
        return pv::testing::send_all(fd, out.data(), out.size());
    }
}

Bytes session_body(const Bytes &sec) {
    Bytes b(8, 0);
    uint32_t off = sec.empty() ? HUBCP_NO_OFFSET : 64u, len = (uint32_t)sec.size();
    memcpy(&b[0], &off, 4);
    memcpy(&b[4], &len, 4);
    b.insert(b.end(), sec.begin(), sec.end());
    return b;
}

std::vector<Step> handshake(uint32_t code) {
    Bytes list = {0x81,         1, uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8),
                  uint8_t(code)};
    Answer start;
    start.body = session_body(list);
    Answer auth;
    auth.body = session_body({});
    return {Step{{HUBCP_CMD_START_SESSION}, {start}, Fault::none},
            Step{{HUBCP_CMD_AUTHENTICATE}, {auth}, Fault::none}};
}

Bytes enumerate_body(const Bytes &key, const std::string &class_name,
                     const std::vector<Bytes> &handles) {
    Bytes b(28, 0);  // bytes 56 to 83 of the response
    memcpy(&b[0], key.data(), std::min<size_t>(20, key.size()));
    uint32_t count = (uint32_t)handles.size();
    memcpy(&b[24], &count, 4);
    for (const Bytes &h : handles) {
        Bytes one(20, 0);
        memcpy(one.data(), h.data(), std::min<size_t>(20, h.size()));
        b.insert(b.end(), one.begin(), one.end());
    }
    uint32_t off = HUBCP_NO_OFFSET;
    if (!class_name.empty()) {
        off = 56 + (uint32_t)b.size();
        b.insert(b.end(), class_name.begin(), class_name.end());
        b.push_back(0);
    }
    memcpy(&b[20], &off, 4);
    return b;
}

Bytes event_body(uint32_t flags, const Bytes &handle, const std::string &class_name,
                 uint32_t seconds, uint32_t usec) {
    Bytes b(48, 0);  // bytes 56 to 103
    memcpy(&b[0], &flags, 4);
    memcpy(&b[4], handle.data(), std::min<size_t>(20, handle.size()));
    uint32_t off = HUBCP_NO_OFFSET;
    if (!class_name.empty()) {
        off = 56 + (uint32_t)b.size();
        b.insert(b.end(), class_name.begin(), class_name.end());
        b.push_back(0);
    }
    memcpy(&b[24], &off, 4);
    memcpy(&b[32], &seconds, 4);
    memcpy(&b[40], &usec, 4);
    return b;
}

void write_test_mechanism(const std::string &module, uint32_t code) {
    std::filesystem::create_directories("/var/pv/mods");
    std::filesystem::create_directories("/usr/sbin/pavo/cfg");
    // Once: a process that loaded the module keeps it mapped.
    if (!std::filesystem::exists("/var/pv/mods/alpha.mpm")) {
        std::filesystem::copy_file(module, "/var/pv/mods/alpha.mpm.new");
        std::filesystem::rename("/var/pv/mods/alpha.mpm.new", "/var/pv/mods/alpha.mpm");
    }
    // The library picks its file once per process: the node's copy when it
    // exists then, else the installed one. Both get it.
    for (const char *f : {"/var/pv/cfg/pvsec.cfg", "/usr/sbin/pavo/cfg/pvsec.cfg"}) {
        std::ofstream(f) << "10 alpha 0x" << std::hex << code << " /var/pv/mods/alpha.mpm \n";
        chmod(f, 0644);
    }
    // It loads code only from what nobody but root can change.
    for (const char *p :
         {"/var/pv", "/var/pv/cfg", "/var/pv/mods", "/usr/sbin/pavo", "/usr/sbin/pavo/cfg"})
        chmod(p, 0755);
    chmod("/var/pv/mods/alpha.mpm", 0755);
}

void write_cluster_files(const std::string &id) {
    std::filesystem::create_directories("/var/pv/cfg");
    std::filesystem::create_directories("/var/pv/k1/cfg");
    std::ofstream("/var/pv/cfg/current_cluster") << "k1\n";
    std::ofstream("/var/pv/k1/cfg/nodedef.cfg") << "1 0 0 " << id << " cluster1\n";
}

}  // namespace fakehub
