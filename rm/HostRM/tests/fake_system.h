// A system of fixed files for the metrics tests and the fuzz target: each
// read hands out the file's content of the moment (as /proc does), counts
// opens and reads per path, and can cut reads short or interrupt them.
#ifndef PV_HOSTRM_TESTS_FAKE_SYSTEM_H
#define PV_HOSTRM_TESTS_FAKE_SYSTEM_H

#include <errno.h>
#include <pv/metrics.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "metrics_sys.h"

class FakeSystem : public mti_system {
  public:
    std::map<std::string, std::string> files;  // absent: open fails with ENOENT
    std::map<std::string, int> opens, reads;
    size_t chunk = SIZE_MAX;  // the most one read hands out
    int interrupts = 0;       // reads that fail with EINTR before the next succeeds
    int64_t now_us = 5000000;
    struct sysinfo info {};
    int sysinfo_rc = 0;

    // Starts from a clean library state and puts this system in place.
    FakeSystem() {
        mt_term();
        mti_set_sys(this);
    }
    ~FakeSystem() override {
        mt_term();  // closes its descriptors here
        mti_set_sys(nullptr);
    }

    int open_files() const { return int(fds_.size()); }

    int open_read(const char *path) override {
        auto it = files.find(path);
        if (it == files.end()) {
            errno = ENOENT;
            return -1;
        }
        opens[path]++;
        fds_[next_fd_] = {path, 0};
        return next_fd_++;
    }
    ssize_t read(int fd, void *buf, size_t len) override {
        auto it = fds_.find(fd);
        if (it == fds_.end()) {
            errno = EBADF;
            return -1;
        }
        if (interrupts > 0) {
            --interrupts;
            errno = EINTR;
            return -1;
        }
        reads[it->second.path]++;
        auto f = files.find(it->second.path);
        if (f == files.end()) {
            errno = EIO;
            return -1;
        }
        const std::string &s = f->second;
        size_t off = std::min(it->second.off, s.size());
        size_t n = std::min({len, chunk, s.size() - off});
        memcpy(buf, s.data() + off, n);
        it->second.off = off + n;
        return ssize_t(n);
    }
    int rewind(int fd) override {
        auto it = fds_.find(fd);
        if (it == fds_.end()) return -1;
        it->second.off = 0;
        return 0;
    }
    int close(int fd) override { return fds_.erase(fd) ? 0 : -1; }
    int sysinfo(struct sysinfo *out) override {
        *out = info;
        return sysinfo_rc;
    }
    int64_t monotonic_us() override { return now_us; }

  private:
    struct open_file {
        std::string path;
        size_t off;
    };
    std::map<int, open_file> fds_;
    int next_fd_ = 100;
};

#endif
