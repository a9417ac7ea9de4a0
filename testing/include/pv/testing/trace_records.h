// The records of a trace file as a test reads them back: the record walk
// shared by the tests of the libraries that trace.
#ifndef PV_TESTING_TRACE_RECORDS_H
#define PV_TESTING_TRACE_RECORDS_H

#include <pv/tr.h>
#include <pv/tr_file.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pv::testing {

// Which members beyond the first four are filled depends on type: blocks for data, strings for
// string records, values for both widths, and the last three for errors. A record of another type
// is still returned, with those members at their defaults.
struct TraceRecord {
    std::string component;
    std::uint32_t id = 0;
    std::uint16_t type = 0;
    std::uint32_t sequence = 0;
    std::vector<std::string> blocks;    // data records
    std::vector<std::string> strings;   // string records
    std::vector<std::uint64_t> values;  // value records, 32 or 64 bits
    std::int32_t error_id = 0;          // error records
    std::int32_t msg_num = 0;
    std::string routine;
};

// The records of the file (flushed first) in the order they were written;
// none when the file does not exist. The walk stops at the first record
// whose length does not fit.
inline std::vector<TraceRecord> read_trace(const std::string &path) {
    using namespace pv::tr;
    tr_flush_1();
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    std::vector<TraceRecord> out;
    // A file that could not be opened leaves bytes empty and ends here too. The check has to come
    // before the header is read through the cast pointer below.
    if (bytes.size() < kHeaderSize) return out;
    const auto *header = reinterpret_cast<const FileHeader *>(bytes.data());
    // The smaller of the size the header states and the bytes really read, so a header that claims
    // more than the file holds cannot lead the walk past the buffer.
    std::uint32_t end = std::min<std::uint32_t>(header->file_size, bytes.size());
    for (std::uint32_t off = header->first_record; off + kMinFiller <= end;) {
        const unsigned char *r = bytes.data() + off;
        std::uint32_t length = load_u32(r);
        // A length of zero would keep the walk on the same record for good, and one that reaches
        // beyond end would read outside the file's records. Records gathered before this point are
        // still returned.
        if (length < kMinFiller || off + length > end) break;
        // Advanced before the filter below, so that its continue moves on to the next record; r
        // still points at this one.
        off += length;
        // Low byte first: bytes 0x02 0x01 give 0x0102.
        std::uint16_t type = static_cast<std::uint16_t>(r[4] | r[5] << 8);
        if (type == kFiller || type == kUnfinished || length < kRecordHeadSize) continue;
        TraceRecord rec;
        rec.component.assign(reinterpret_cast<const char *>(r + 12), 4);
        rec.id = load_u32(r + 28);
        rec.type = type;
        rec.sequence = load_u32(r + 8);
        // A record that ends before its count field holds no items, so the loops below do not run.
        std::uint32_t n = length > kCountOffset ? load_u32(r + kCountOffset) : 0;
        if (type == kData) {
            std::uint32_t at = kBlocksOffset;
            for (std::uint32_t i = 0; i < n && at + 4 <= length; ++i) {
                std::uint32_t size = load_u32(r + at);
                if (at + 4 + size > length) break;
                rec.blocks.emplace_back(reinterpret_cast<const char *>(r + at + 4), size);
                // Each block is a four-byte size and its bytes, padded to a multiple of four. A
                // size of 5 takes 8 bytes, so at moves on by 12.
                at += 4 + ((size + 3) & ~3u);
            }
        } else if (type == kStrings) {
            std::uint32_t at = kStringsOffset;
            for (std::uint32_t i = 0; i < n && at < length; ++i) {
                std::string s(reinterpret_cast<const char *>(r + at));
                rec.strings.push_back(s);
                // The extra one steps over the terminating NUL, so an empty string still moves the
                // walk forward.
                at += s.size() + 1;
            }
        } else if (type == kValues32 || type == kValues64) {
            std::uint32_t width = type == kValues32 ? 4 : 8;
            // Takes a value only when it lies wholly inside the record, whatever the count says.
            for (std::uint32_t i = 0; i < n && kValuesOffset + (i + 1) * width <= length; ++i)
                rec.values.push_back(width == 4 ? load_u32(r + kValuesOffset + i * width)
                                                : load_u64(r + kValuesOffset + i * width));
        } else if (type == kError && length >= sizeof(ErrorBody)) {
            rec.error_id = static_cast<std::int32_t>(load_u32(r + offsetof(ErrorBody, error_id)));
            rec.msg_num = static_cast<std::int32_t>(load_u32(r + offsetof(ErrorBody, msg_num)));
            // The routine name is given as an offset from the start of the record; 0 means there
            // is none and leaves the member empty.
            std::uint32_t routine = load_u32(r + offsetof(ErrorBody, routine));
            if (routine != 0 && routine < length)
                rec.routine = reinterpret_cast<const char *>(r + routine);
        }
        out.push_back(rec);
    }
    // The order comes from the sequence numbers, not from the position in the file.
    std::sort(out.begin(), out.end(),
              [](const TraceRecord &a, const TraceRecord &b) { return a.sequence < b.sequence; });
    return out;
}

}  // namespace pv::testing

#endif
