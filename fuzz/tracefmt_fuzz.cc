// tracefmt over any template and any trace file: the template parser, the
// reader's walk of the records and the printing of every record through the
// templates.
//
// Input: a 16-bit little-endian length n, n bytes of a template file for the
// component "FUZZ", then the bytes of a trace file. The header fields that
// tracefmt refuses outright (platform, version, size) are set so that the
// records are read; the write position and the records are left as they
// come, within the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "templates.h"
#include "tracefmt.h"

using namespace pv::tracefmt;

namespace {

bool setup() {
    std::FILE *null = std::fopen("/dev/null", "w");
    if (null == nullptr) std::abort();
    anchor.out.out = null;
    anchor.out.err = null;
    anchor.out.fields = "dtic";
    anchor.out.file_count = 2;
    anchor.pause_polls = 0;  // no writer answers a pause here
    anchor.template_path = "/nonexistent";
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    if (size < 2) return 0;
    std::size_t n = data[0] | (std::size_t{data[1]} << 8);
    if (n > size - 2) n = size - 2;
    const uint8_t *tpl = data + 2;
    const uint8_t *file = tpl + n;
    std::size_t file_size = size - 2 - n;

    anchor.templates.push_back(std::make_unique<TemplateSet>());
    TemplateSet &set = *anchor.templates.back();
    std::memcpy(set.component, "FUZZ", 4);
    if (std::FILE *in = fmemopen(const_cast<uint8_t *>(tpl), n, "r")) {
        if (n > 0) parse_template_file(set, "fuzz.tpl", in);
        std::fclose(in);
    }

    // Any size: a writer uses a larger file whole, so the record that ends
    // it may have a length that is not a multiple of 4.
    if (file_size >= pv::tr::kHeaderSize + pv::tr::kMinFiller) {
        std::vector<unsigned char> bytes(file, file + file_size);
        auto *h = reinterpret_cast<FileHeader *>(bytes.data());
        h->platform = pv::tr::kPlatformLinuxIntel;
        h->flags &= 0xc0;
        h->file_version = 1;
        h->file_size = static_cast<std::uint32_t>(file_size);
        if (h->first_record < pv::tr::kHeaderSize || h->first_record % 4 != 0 ||
            std::uint64_t{h->first_record} + pv::tr::kMinFiller > file_size)
            h->first_record = pv::tr::kHeaderSize;
        std::uint32_t records = static_cast<std::uint32_t>(file_size) - h->first_record;
        h->next_record = h->first_record + (h->next_record % records & ~3u);
        if (!valid_header(bytes.data(), file_size)) std::abort();

        TraceFile f;
        f.map = bytes.data();
        f.size = file_size;
        f.is64 = (h->flags & pv::tr::k64Bit) != 0;
        f.index = 1;
        read_file(f);
        while (Queued *q = f.head) {
            f.head = q->newer;
            // Half the records go through the fuzzed templates.
            if (q->sec % 2 == 0 && q->length >= 16) std::memcpy(q->rec() + 12, "FUZZ", 4);
            format_record(f, *q);
            std::free(q);
        }
        f.tail = nullptr;
        f.map = nullptr;
    }
    free_template_info();
    return 0;
}
