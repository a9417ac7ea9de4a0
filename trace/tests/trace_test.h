// What the trace tests share: a fixture that gives each test a fresh trace
// state and a scratch directory, and a reader of trace files.
#ifndef PV_TRACE_TESTS_TRACE_TEST_H
#define PV_TRACE_TESTS_TRACE_TEST_H

#include <gtest/gtest.h>
#include <pv/tr.h>
#include <pv/tr_file.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trtest {

using namespace pv::tr;

// One record as the file holds it.
struct Rec {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint16_t type;
    std::uint32_t sequence;
};

// A snapshot of a trace file's bytes.
class File {
  public:
    explicit File(const std::string &path);
    std::size_t size() const { return bytes_.size(); }
    const unsigned char *data() const { return bytes_.data(); }
    const FileHeader &header() const { return *reinterpret_cast<const FileHeader *>(data()); }
    std::uint16_t u16(std::size_t off) const;
    std::uint32_t u32(std::size_t off) const;
    std::uint64_t u64(std::size_t off) const;
    std::string str(std::size_t off) const;  // NUL-terminated text at off
    Rec rec(std::uint32_t off) const;
    // Every record from next_record (the oldest) around to the newest.
    std::vector<Rec> chain() const;
    // The records that are neither fillers, oldest first.
    std::vector<Rec> records() const;
    Rec newest() const { return chain().back(); }

  private:
    std::vector<unsigned char> bytes_;
};

// The categories every test component uses unless it brings its own.
extern const tr_category_description_t kCategories[3];

class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Registers "TEST" with kCategories and level 1 for all, sets the file
    // name to path_ and the size (0: the default): the file opens.
    void open_trace(int size = 0);
    // Ends tracing (unmaps the file) and forgets everything.
    void end_trace() { tr_term(); }

    // A zeroed level array that outlives the test's end of tracing.
    tr_detail_level_t *levels(std::size_t n);

    std::string dir_;
    std::string path_;
    tr_detail_level_t levels_[3] = {};
    std::vector<std::unique_ptr<tr_detail_level_t[]>> owned_;
};

// The thread's current error; the fields of interest.
struct Err {
    int id = 0;
    int msg_num = 0;
    std::string cat;
    int set = 0;
    std::string text;
    std::vector<std::string> args;  // each argument as text
};
Err current_error();

// The calling thread's kernel thread id.
std::uint32_t own_tid();
// This process's program name as the writer puts it into a header.
std::string own_program_name();
// Writes the cluster files of the sandbox so that the node number is n.
void set_node_number(int n);
void clear_node_number();
bool in_sandbox();

// Overwrites bytes of a file in place.
void patch(const std::string &path, std::size_t off, const void *bytes, std::size_t n);
template <typename T>
void patch_value(const std::string &path, std::size_t off, T v) {
    patch(path, off, &v, sizeof v);
}

}  // namespace trtest

#endif
