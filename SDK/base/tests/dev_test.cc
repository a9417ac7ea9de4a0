#include "dev_test.h"

#include <pv/tr_file.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace devtest {

using namespace pv::tr;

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
        std::uint16_t type = static_cast<std::uint16_t>(r[4] | r[5] << 8);
        if (type != kFiller && type != kUnfinished && length >= kRecordHeadSize) {
            TraceRecord rec;
            rec.component.assign(reinterpret_cast<const char *>(r + 12), 4);
            rec.id = load_u32(r + 28);
            rec.type = type;
            rec.sequence = load_u32(r + 8);
            if (type == kValues32 || type == kValues64) {
                std::uint32_t n = load_u32(r + kCountOffset);
                std::uint32_t width = type == kValues32 ? 4 : 8;
                for (std::uint32_t i = 0; i < n && kValuesOffset + (i + 1) * width <= length; ++i)
                    rec.values.push_back(type == kValues32
                                             ? load_u32(r + kValuesOffset + i * width)
                                             : load_u64(r + kValuesOffset + i * width));
            } else if (type == kStrings) {
                std::uint32_t n = load_u32(r + kCountOffset);
                std::uint32_t at = kStringsOffset;
                for (std::uint32_t i = 0; i < n && at < length; ++i) {
                    std::string s(reinterpret_cast<const char *>(r + at));
                    rec.strings.push_back(s);
                    at += s.size() + 1;
                }
            } else if (type == kError && length >= sizeof(ErrorBody)) {
                rec.error_id = static_cast<std::int32_t>(load_u32(r + 32));
                std::uint32_t routine = load_u32(r + offsetof(ErrorBody, routine));
                if (routine && routine < length)
                    rec.routine = reinterpret_cast<const char *>(r + routine);
            }
            out.push_back(rec);
        }
        off += length;
    }
    std::sort(out.begin(), out.end(),
              [](const TraceRecord &a, const TraceRecord &b) { return a.sequence < b.sequence; });
    return out;
}

std::vector<TraceRecord> find(const std::vector<TraceRecord> &records, const std::string &component,
                              std::uint32_t id) {
    std::vector<TraceRecord> out;
    for (const auto &r : records)
        if (r.component == component && r.id == id) out.push_back(r);
    return out;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pv-dev-XXXXXX").string();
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
