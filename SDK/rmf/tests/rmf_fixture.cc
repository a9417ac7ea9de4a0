/*
 * Gives each test a temporary directory with its own trace file, points the process-wide trace at
 * it, and reads the file back as records filtered to the "_RMF" component. The trace component
 * itself starts and ends once around the whole run, while SetUp and TearDown switch the output
 * file per test.
 */
#include "rmf_fixture.h"

#include <pv/tr_file.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace rmftest {

using namespace pv::tr;

namespace {

// The framework component lives for the whole run, as in a daemon.
class FrameworkTrace : public ::testing::Environment {
  public:
    void SetUp() override { RMTraceInit(); }
    void TearDown() override { RMTraceTerm(); }
};
// The initializer runs before main, so the environment is known before the tests start. GoogleTest
// owns and deletes the object.
const auto *const registered = ::testing::AddGlobalTestEnvironment(new FrameworkTrace);

}  // namespace

std::vector<TraceRecord> read_trace(const std::string &path) {
    std::vector<TraceRecord> out;
    for (auto &r : pv::testing::read_trace(path))
        if (r.component == "_RMF") out.push_back(std::move(r));
    return out;
}

std::vector<TraceRecord> with_id(const std::vector<TraceRecord> &records, std::uint32_t id) {
    std::vector<TraceRecord> out;
    for (const auto &r : records)
        if (r.id == id) out.push_back(r);
    return out;
}

std::vector<TraceRecord> of_type(const std::vector<TraceRecord> &records, std::uint16_t type) {
    std::vector<TraceRecord> out;
    for (const auto &r : records)
        if (r.type == type) out.push_back(r);
    return out;
}

void TraceTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pv-rmf-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs this writable string and not a
    // literal.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/trace";
    levels("_RMF:*=1");
    int rc = tr_set_filename_1(path_.c_str());
    ASSERT_TRUE(rc == 0 || rc == 35) << rc;
}

void TraceTest::TearDown() {
    tr_set_filename_1(nullptr);
    std::error_code ec;
    // An empty dir_ means that no directory was made, and the error code keeps a failed removal
    // from throwing.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void TraceTest::levels(const char *spec) { ASSERT_EQ(tr_set_trace_levels_1(spec), 0); }

std::string message_of(cu_error_t *error) {
    char *text = nullptr;
    cu_get_errmsg_1(error, &text);
    std::string out = text ? text : "";
    cu_rel_errmsg_1(text);
    return out;
}

}  // namespace rmftest
