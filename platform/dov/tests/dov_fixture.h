// What the controller tests share: a master started in the sandbox, demo
// definitions, dovctl runs, and a raw client that sends one request and
// collects every reply datagram, for the exact records.
#ifndef DOV_TESTS_FIXTURE_H
#define DOV_TESTS_FIXTURE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "proto.h"
#include "pv/testing/run.h"

namespace dovtest {

inline const std::string kMaster = DOVMSTR;
inline const std::string kCtl = DOVCTL;
inline const std::string kDemo = DOV_DEMO;

// One reply datagram.
struct Datagram {
    int kind = -1;  // continuation
    std::vector<char> bytes;
    const dov::Reply &reply() const { return *reinterpret_cast<const dov::Reply *>(bytes.data()); }
    std::string message() const {
        size_t room = bytes.size() - offsetof(dov::Reply, message);
        return dov::field(reply().message, room < 256 ? room : 256);
    }
    size_t entries() const { return (bytes.size() - DOV_HEADER_SIZE) / sizeof(dov::Entry); }
    const dov::Entry &entry(size_t i) const {
        return reinterpret_cast<const dov::StatusReply *>(bytes.data())->entries[i];
    }
};

// A requester of its own, bound under /var/dov like dovctl.
class Client {
  public:
    Client() {
        static int n = 0;
        path_ = std::string(dov::kStateDir) + "/test." + std::to_string(getpid()) + "." +
                std::to_string(++n);
        fd_ = dov::bind_dgram(path_);
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }
    uint32_t next_seq() { return ++seq_; }

    // Sends a request for subsystem name; size is the datagram length
    // (default: the fixed part and the data). Returns its sequence number.
    uint32_t send(const std::string &name, int16_t objtype, int16_t action, int16_t p1 = 0,
                  int16_t p2 = 0, const std::string &data = "", size_t size = 0,
                  int16_t kind = dov::kCmdRequest) {
        dov::Request r;
        std::memset(&r, 0, sizeof r);
        std::memcpy(r.hdr.magic, dov::kMagic, 4);
        r.hdr.seq = ++seq_;
        r.hdr.kind = kind;
        dov::set_field(r.hdr.subsys, sizeof r.hdr.subsys, name);
        r.objtype = objtype;
        r.action = action;
        r.p1 = p1;
        r.p2 = p2;
        dov::set_field(r.objname, sizeof r.objname, name);
        std::memcpy(r.data, data.data(), data.size() < DOV_MAX_DATA ? data.size() : DOV_MAX_DATA);
        if (size == 0) size = DOV_REQUEST_SIZE + data.size();
        sockaddr_un addr;
        socklen_t len;
        dov::make_addr(dov::kMasterPath, &addr, &len);
        EXPECT_EQ(sendto(fd_, &r, size, 0, reinterpret_cast<sockaddr *>(&addr), len),
                  static_cast<ssize_t>(size));
        return r.hdr.seq;
    }

    // Every datagram of request seq up to and including its final reply;
    // fails the test when the final reply does not come within timeout_ms.
    std::vector<Datagram> collect(uint32_t seq, int timeout_ms = 10000) {
        std::vector<Datagram> out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) {
                ADD_FAILURE() << "no final reply to request " << seq << " within " << timeout_ms
                              << " ms";
                return out;
            }
            Datagram d;
            d.bytes.resize(sizeof(dov::StatusReply));
            ssize_t n = dov::recv_timed(fd_, d.bytes.data(), d.bytes.size(), left);
            if (n < static_cast<ssize_t>(DOV_HEADER_SIZE)) continue;
            d.bytes.resize(static_cast<size_t>(n));
            const auto *h = reinterpret_cast<const dov::Header *>(d.bytes.data());
            d.kind = h->kind;
            if (h->seq != seq) {
                strays.push_back(d);
                continue;
            }
            out.push_back(d);
            if (d.kind == DOV_END) return out;
        }
    }

    std::vector<Datagram> strays;  // datagrams of other requests

  private:
    std::string path_;
    int fd_ = -1;
    uint32_t seq_ = 0;
};

class Controller : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(getenv("PV_SANDBOXED") ? 1 : 0, 1) << "must run under testing/sandbox";
        auto r = pv::testing::run({kMaster});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override { pv::testing::run({kCtl, "shutdown"}); }

    // Defines subsystem name as the demo with extra definition lines.
    static void define(const std::string &name, const std::string &extra = "") {
        std::ofstream f(std::string(dov::kSubsysDir) + "/" + name);
        f << "program=" << kDemo << "\nchannel=socket\n" << extra;
    }
    static pv::testing::RunResult ctl(const std::vector<std::string> &args) {
        std::vector<std::string> argv{kCtl};
        argv.insert(argv.end(), args.begin(), args.end());
        return pv::testing::run(argv);
    }
    static void start(const std::string &name) {
        auto r = ctl({"start", name});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // Polls the short status until it shows state; the dovctl output then.
    static std::string wait_for(const std::string &name, const std::string &state,
                                int timeout_ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string last;
        while (std::chrono::steady_clock::now() < deadline) {
            last = ctl({"status", name}).out;
            if (last.find(state) != std::string::npos) return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << name << " did not become " << state << " within " << timeout_ms
                      << " ms; last status:\n"
                      << last;
        return last;
    }
    // The process id in a short status output, or 0.
    static int pid_of(const std::string &name) {
        std::string out = ctl({"status", name}).out;
        size_t at = out.find("\n" + name);
        if (at == std::string::npos) return 0;
        return std::atoi(out.c_str() + at + 1 + 30);
    }
    static std::string read_file(const std::string &path) {
        std::ifstream f(path);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
};

}  // namespace dovtest

#endif
