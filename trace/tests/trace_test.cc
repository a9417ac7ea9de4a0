/*
 * Reads trace files back as records and isolates each test's tracing from the next. A File copies
 * the bytes once, at construction, and its accessors decode from that copy, so later writes need a
 * new File. chain() walks the ring of records from next_record around to itself, and records()
 * filters what it returns. SetUp and TearDown both call tr_term(), and SetUp chooses path_, so
 * open_trace() has to run after it.
 */
#include "trace_test.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace trtest {

namespace {
char errors[] = "Errors";
char info[] = "Info";
char detail[] = "Detail Info";
}  // namespace

const tr_category_description_t kCategories[3] = {
    {0, errors, 1, 1},
    {1, info, 4, 0},
    {2, detail, 8, 2},
};

File::File(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint16_t File::u16(std::size_t off) const {
    std::uint16_t v;
    std::memcpy(&v, data() + off, sizeof v);
    return v;
}

std::uint32_t File::u32(std::size_t off) const { return load_u32(data() + off); }

std::uint64_t File::u64(std::size_t off) const { return load_u64(data() + off); }

std::string File::str(std::size_t off) const {
    const char *p = reinterpret_cast<const char *>(data() + off);
    // The search for the NUL ends with the snapshot, so unterminated text is returned up to there;
    // off must not exceed size().
    return std::string(p, strnlen(p, size() - off));
}

Rec File::rec(std::uint32_t off) const { return Rec{off, u32(off), u16(off + 4), u32(off + 8)}; }

std::vector<Rec> File::chain() const {
    std::vector<Rec> out;
    std::uint32_t next = header().next_record, pos = next;
    std::uint64_t walked = 0;
    // The walk starts and ends at the same offset, so the end test can only come after the first
    // step.
    do {
        Rec r = rec(pos);
        // A length of 0 would keep the walk from moving on. The sum is taken in 64 bits so that a
        // huge length cannot wrap to a small one, and the walked total stops a chain that circles
        // without meeting next again.
        if (r.length < kMinFiller || pos + std::uint64_t{r.length} > size() ||
            (walked += r.length) > size()) {
            ADD_FAILURE() << "broken chain at " << pos << " (length " << r.length << ")";
            return out;
        }
        out.push_back(r);
        pos += r.length;
        // The header lies before first_record, so the ring wraps to there and not to offset 0.
        if (pos == size()) pos = header().first_record;
    } while (pos != next);
    return out;
}

std::vector<Rec> File::records() const {
    std::vector<Rec> out;
    for (const Rec &r : chain())
        if (r.type != kFiller) out.push_back(r);
    return out;
}

void TraceTest::SetUp() {
    tr_term();
    unsetenv("PV_TR_FILENAME");
    unsetenv("PV_TR_SIZE");
    unsetenv("PV_TR_TRACE_LEVELS");
    clear_node_number();
    char tmpl[] = "/tmp/pv-trace-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/trace";
}

void TraceTest::TearDown() {
    tr_term();
    cu_set_no_error_1();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

tr_detail_level_t *TraceTest::levels(std::size_t n) {
    // Each array is its own heap block, so pointers handed out earlier hold when owned_ grows. The
    // fixture frees them only after TearDown has ended tracing.
    owned_.push_back(std::make_unique<tr_detail_level_t[]>(n));
    return owned_.back().get();
}

void TraceTest::open_trace(int size) {
    if (size != 0) {
        ASSERT_EQ(tr_set_size_1(size), 0);
    }
    ASSERT_EQ(tr_set_trace_levels_1("TEST:*=1"), 0);
    ASSERT_EQ(tr_register_component_1("TEST", levels_, kCategories, 3), 0);
    ASSERT_EQ(tr_set_filename_1(path_.c_str()), 0);
    int mapped = 0;
    ASSERT_EQ(tr_get_size_1(&mapped), 0) << "no file open";
}

Err current_error() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    Err out;
    if (e == nullptr) return out;
    out.id = e->cu_error_id;
    out.msg_num = e->cu_msg_num;
    out.cat = e->cu_msg_cat != nullptr ? e->cu_msg_cat : "";
    out.set = e->cu_msg_set;
    out.text = e->cu_msg_default != nullptr ? e->cu_msg_default : "";
    for (pv_uint32_t i = 0; i < e->cu_arg_cnt; ++i) {
        const cu_error_arg_t &a = e->cu_args[i];
        if (a.cu_arg_type == CU_ERROR_ARG_CHAR_STR)
            out.args.push_back(a.cu_arg_value.cu_arg_char_str);
        else
            out.args.push_back(std::to_string(a.cu_arg_value.cu_arg_int));
    }
    // Everything in out is a copy by now, so the error can be released.
    cu_rel_error_1(e);
    return out;
}

std::uint32_t own_tid() { return static_cast<std::uint32_t>(gettid()); }

std::string own_program_name() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    return first.substr(0, 31);
}

bool in_sandbox() { return getenv("PV_SANDBOXED") != nullptr; }

void set_node_number(int n) {
    ASSERT_TRUE(in_sandbox()) << "cluster files are only written in the sandbox";
    std::filesystem::create_directories("/var/pv/cfg");
    std::filesystem::create_directories("/var/pv/c1/cfg");
    std::ofstream("/var/pv/cfg/current_cluster") << "c1\n";
    std::ofstream("/var/pv/c1/cfg/nodedef.cfg") << n << " x y c1id c1name\n";
}

void clear_node_number() {
    if (!in_sandbox()) return;
    std::error_code ec;
    std::filesystem::remove("/var/pv/cfg/current_cluster", ec);
}

void patch(const std::string &path, std::size_t off, const void *bytes, std::size_t n) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
    close(fd);
}

}  // namespace trtest
