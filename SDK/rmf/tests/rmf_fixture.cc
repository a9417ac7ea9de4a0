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
const auto *const registered = ::testing::AddGlobalTestEnvironment(new FrameworkTrace);

std::string at_offset(const unsigned char *r, std::uint32_t length, std::uint32_t offset) {
    if (offset == 0 || offset >= length) return {};
    return reinterpret_cast<const char *>(r + offset);
}

}  // namespace

std::vector<TraceRecord> read_trace(const std::string &path) {
    tr_flush_1();
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    std::vector<TraceRecord> out;
    if (bytes.size() < kHeaderSize) return out;
    const auto *header = reinterpret_cast<const FileHeader *>(bytes.data());
    std::uint32_t end = std::min<std::uint32_t>(header->file_size, bytes.size());
    for (std::uint32_t off = header->first_record; off + kMinFiller <= end;) {
        const unsigned char *r = bytes.data() + off;
        std::uint32_t length = load_u32(r);
        if (length < kMinFiller || off + length > end) break;
        off += length;
        std::uint16_t type = static_cast<std::uint16_t>(r[4] | r[5] << 8);
        if (type == kFiller || type == kUnfinished || length < kRecordHeadSize) continue;
        TraceRecord rec;
        rec.component.assign(reinterpret_cast<const char *>(r + 12), 4);
        if (rec.component != "_RMF") continue;
        rec.id = load_u32(r + 28);
        rec.type = type;
        rec.sequence = load_u32(r + 8);
        std::uint32_t n = length > kCountOffset ? load_u32(r + kCountOffset) : 0;
        if (type == kData) {
            std::uint32_t at = kBlocksOffset;
            for (std::uint32_t i = 0; i < n && at + 4 <= length; ++i) {
                std::uint32_t size = load_u32(r + at);
                if (at + 4 + size > length) break;
                rec.blocks.emplace_back(reinterpret_cast<const char *>(r + at + 4), size);
                at += 4 + ((size + 3) & ~3u);
            }
        } else if (type == kStrings) {
            std::uint32_t at = kStringsOffset;
            for (std::uint32_t i = 0; i < n && at < length; ++i) {
                std::string s(reinterpret_cast<const char *>(r + at));
                rec.strings.push_back(s);
                at += s.size() + 1;
            }
        } else if (type == kValues32 || type == kValues64) {
            std::uint32_t width = type == kValues32 ? 4 : 8;
            for (std::uint32_t i = 0; i < n && kValuesOffset + (i + 1) * width <= length; ++i)
                rec.values.push_back(width == 4 ? load_u32(r + kValuesOffset + i * width)
                                                : load_u64(r + kValuesOffset + i * width));
        } else if (type == kError && length >= sizeof(ErrorBody)) {
            rec.error_id = static_cast<std::int32_t>(load_u32(r + offsetof(ErrorBody, error_id)));
            rec.msg_num = static_cast<std::int32_t>(load_u32(r + offsetof(ErrorBody, msg_num)));
            rec.routine = at_offset(r, length, load_u32(r + offsetof(ErrorBody, routine)));
        }
        out.push_back(rec);
    }
    std::sort(out.begin(), out.end(),
              [](const TraceRecord &a, const TraceRecord &b) { return a.sequence < b.sequence; });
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
