// The host metrics readers of /proc/stat and /proc/net/dev, through the
// library: whatever the files hold, every call answers without a crash, a
// listing that succeeds agrees with the line count, and every handle it
// hands out finds its interface in the same copy.
#include <pv/metrics.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fake_system.h"
#include "proc_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first byte is the most one read hands out, the second the
    // listing's maximum; the rest is the file, served as both.
    FakeSystem sys;
    sys.chunk = data[0] ? data[0] : 1;
    const int max = data[1] % 80;
    const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    sys.files["/proc/stat"] = text;
    sys.files["/proc/vmstat"] = text;
    sys.files["/proc/net/dev"] = text;

    std::vector<unsigned char> b1(size_t(mt_get_datagroup_size(1)));
    void *vec[MT_NUM_DATAGROUPS] = {nullptr, b1.data(), nullptr, nullptr};
    if (mt_get_datagroup(1, vec) != 0) abort();
    mt_cpu_times t;
    mt_get_total_cputimes(vec, &t);
    if (t.user < 0 || t.idle < 0 || mt_get_pagein_count(vec) < 0) abort();

    int n = -1, count = -1;
    if (mt_get_num_nddstats(&n) != 0 || n < 0) abort();
    std::vector<mt_nddstat_t> recs(size_t(max) + 1);
    int rc = mt_get_nddstats(recs.data(), max, &count);
    if (rc == 0 && count != n) abort();
    int written = count < max ? count : max;
    for (int i = 0; rc == 0 && i < written; ++i) {
        mt_nddstat_t one;
        if (mt_get_nddstat(&one, mt_get_nddstat_handle(recs.data(), i)) != 0) abort();
        if (std::string(one.name) != mt_get_nddstat_name(recs.data(), i)) abort();
    }

    // The parsers alone, on the bare buffer.
    mti_stat_t st;
    mti_parse_stat(text.data(), text.size(), &st);
    mti_parse_vmstat(text.data(), text.size(), &st);
    double avg[3];
    mti_parse_loadavg(text.data(), text.size(), avg);
    return 0;
}
