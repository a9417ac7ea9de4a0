// What the daemon base library's tests share: a trace file of their own per
// test, and a reader of its records.
#ifndef PV_SDK_BASE_TESTS_DEV_TEST_H
#define PV_SDK_BASE_TESTS_DEV_TEST_H

#include <gtest/gtest.h>
#include <pv/dev.h>
#include <pv/testing/trace_records.h>

#include <cstdint>
#include <string>
#include <vector>

namespace devtest {

// One record of a trace file, and the records of a file in the order they
// were written (none when the file does not exist).
using TraceRecord = pv::testing::TraceRecord;
using pv::testing::read_trace;
// Those of one component and trace id.
std::vector<TraceRecord> find(const std::vector<TraceRecord> &records, const std::string &component,
                              std::uint32_t id);

// A scratch directory removed with its content at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Each test traces into a fresh file of its own, with every category of
// every component at level 1 unless the test says otherwise.
class TraceFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::vector<TraceRecord> records() const { return read_trace(trace_path_); }

    TempDir dir_;
    std::string trace_path_;
};

}  // namespace devtest

#endif
