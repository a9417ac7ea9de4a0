/*
 * Sets up and cleans the per-test trace environment and picks records out of what was traced. A
 * fixture's scratch directory holds its trace file, so a failed directory creation stops setup
 * before tracing is configured.
 */
#include "dev_test.h"

#include <pv/tr_file.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace devtest {

using namespace pv::tr;

std::vector<TraceRecord> find(const std::vector<TraceRecord> &records, const std::string &component,
                              std::uint32_t id) {
    std::vector<TraceRecord> out;
    for (const auto &r : records)
        if (r.component == component && r.id == id) out.push_back(r);
    return out;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pv-dev-XXXXXX").string();
    // mkdtemp overwrites the X's in place, hence the writable string. Failure leaves the path
    // empty, which the destructor skips.
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void TraceFixture::SetUp() {
    ASSERT_FALSE(dir_.path().empty());
    trace_path_ = dir_.path() + "/trace";
    ASSERT_EQ(tr_set_trace_levels_1("*:*=1"), 0);
    int rc = tr_set_filename_1(trace_path_.c_str());
    ASSERT_TRUE(rc == 0 || rc == 35) << rc;
}

void TraceFixture::TearDown() { tr_set_filename_1(nullptr); }

}  // namespace devtest
