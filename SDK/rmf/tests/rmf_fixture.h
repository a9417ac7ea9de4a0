// What the framework's tests share: the framework trace component for the
// whole run, a trace file of its own per test, and a reader of its records.
#ifndef PV_SDK_RMF_TESTS_RMF_FIXTURE_H
#define PV_SDK_RMF_TESTS_RMF_FIXTURE_H

#include <gtest/gtest.h>
#include <pv/rmf.h>
#include <pv/testing/trace_records.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rmftest {

using TraceRecord = pv::testing::TraceRecord;

// The "_RMF" records of the file in the order they were written.
std::vector<TraceRecord> read_trace(const std::string &path);
std::vector<TraceRecord> with_id(const std::vector<TraceRecord> &records, std::uint32_t id);
std::vector<TraceRecord> of_type(const std::vector<TraceRecord> &records, std::uint16_t type);

// A fresh trace file per test, with "_RMF" at the given levels.
class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    void levels(const char *spec);
    std::vector<TraceRecord> records() const { return read_trace(path_); }

    std::string dir_;
    std::string path_;
};

// The rendered message of a record, released.
std::string message_of(cu_error_t *error);

}  // namespace rmftest

#endif
