// tracefmt over any template and any trace file (the template parser, the
// opening checks, the reader's walk of the records and the printing of every
// record through the templates), and the writer over any file it finds at
// its trace file's name.
//
// Input: a 16-bit little-endian word whose low 13 bits are the length n of a
// template file for the component "FUZZ" and whose top bits choose the path;
// n bytes of the template; then the bytes of a trace file.
//   kAsGiven clear: the header fields tracefmt refuses outright (platform,
//     version, size, offsets) are set so that the records are read;
//   kAsGiven set: the file goes through tracefmt's own opening as it comes,
//     with any platform, version, flags and size;
//   kWriter: the bytes are what the writer finds at its file's name (padded
//     to whole pages, so that it may resume them); it writes records into it,
//     and what it leaves must be a file that tracefmt accepts, whose records
//     tile it, and whose newest record is the last one written;
//   kOwnHeader (with kWriter): the header is first made the writer's own, so
//     that the write position and the records alone decide the resume.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "templates.h"
#include "trace_state.h"
#include "tracefmt.h"

using namespace pv::tracefmt;

namespace {

constexpr unsigned kLengthMask = 0x1fff;
constexpr unsigned kAsGiven = 0x2000;
constexpr unsigned kWriter = 0x4000;
constexpr unsigned kOwnHeader = 0x8000;
constexpr std::size_t kPage = 4096;

std::string scratch_dir;
tr_detail_level_t levels[1];

void no_sleep(long) {}

void remove_scratch() {
    for (const char *name : {"/given", "/trace"}) unlink((scratch_dir + name).c_str());
    rmdir(scratch_dir.c_str());
}

bool setup() {
    std::FILE *null = std::fopen("/dev/null", "w");
    if (null == nullptr) std::abort();
    anchor.out.out = null;
    anchor.out.err = null;
    anchor.out.fields = "dtic";
    anchor.out.file_count = 2;
    anchor.pause_polls = 0;  // no writer answers a pause here
    anchor.template_path = "/nonexistent";
    char tmpl[] = "/tmp/tracefmt-fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    scratch_dir = tmpl;
    std::atexit(remove_scratch);
    // No reader stands in these files: the writer's handshake waits would
    // only cost time.
    pv::tr::state.sleep_ms = no_sleep;
    return true;
}

// Reads the queued records of f through the templates, and frees them.
void format_queue(TraceFile &f) {
    while (Queued *q = f.head) {
        f.head = q->newer;
        // Half the records go through the fuzzed templates.
        if (q->sec % 2 == 0 && q->length >= 16) std::memcpy(q->rec() + 12, "FUZZ", 4);
        format_record(f, *q);
        std::free(q);
    }
    f.tail = nullptr;
}

// The reader over bytes in memory, with its refusals repaired.
void read_repaired(const std::uint8_t *file, std::size_t file_size) {
    if (file_size < pv::tr::kHeaderSize + pv::tr::kMinFiller) return;
    // Any size: a writer uses a larger file whole, so the record that ends
    // it may have a length that is not a multiple of 4.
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
    format_queue(f);
    f.map = nullptr;
}

// tracefmt's own opening of a file by name, then its reader; true when the
// file was accepted.
bool read_named(const std::string &name) {
    std::unique_ptr<TraceFile> f;
    if (open_trace_file(name, 1, f) != 0) return false;
    read_file(*f);
    format_queue(*f);
    close_trace_file(*f);
    return true;
}

// The bytes as a file of their own, read as they come.
void read_as_given(const std::uint8_t *file, std::size_t file_size) {
    std::string path = scratch_dir + "/given";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (file_size > 0 && write(fd, file, file_size) != static_cast<ssize_t>(file_size))
        std::abort();
    close(fd);
    bool accepted = read_named(path);
    // The opening accepts exactly the headers that the validity check does
    // (which reads the header in place, aligned).
    std::vector<unsigned char> copy(file, file + file_size);
    if (accepted != (file_size > 83 && valid_header(copy.data(), file_size))) std::abort();
}

void make_own_header(std::vector<unsigned char> &bytes) {
    auto *h = reinterpret_cast<FileHeader *>(bytes.data());
    h->flags = std::endian::native == std::endian::little ? pv::tr::kLittleEndian : 0;
    h->platform = pv::tr::kPlatformLinuxIntel;
    h->file_version = pv::tr::kFileVersion;
    cu_cluster_info_t info;
    h->node_number =
        cu_get_cluster_info_1(&info) == 0 ? static_cast<std::uint16_t>(info.cu_node_number) : 0;
    h->first_record = pv::tr::kHeaderSize;
    h->file_size = static_cast<std::uint32_t>(bytes.size());
    char name[32] = {};
    if (cu_get_proc_args_1(getpid(), name, sizeof name) == -1) name[0] = '\0';
    name[31] = '\0';
    std::size_t n = std::strlen(name);
    std::memset(name + n, 0, sizeof name - n);
    std::memcpy(h->program_name, name, sizeof name);
}

// The records the writer adds, sized by the input so that they wrap.
std::uint32_t write_records(const std::uint8_t *data, std::size_t size) {
    std::uint32_t last_id = 0;
    std::vector<unsigned char> block(4096, 0x5a);
    for (std::size_t i = 0; i < 8; ++i) {
        unsigned v = i < size ? data[i] : static_cast<unsigned>(i * 37);
        last_id = static_cast<std::uint32_t>(100 + i);
        switch (v % 4) {
            case 0:
                tr_record_id_1("FUZZ", last_id);
                break;
            case 1:
                tr_record_data_1("FUZZ", last_id, 1, block.data(), static_cast<int>(1 + v * 16));
                break;
            case 2:
                tr_record_strings_1("FUZZ", last_id, 2, "resumed", "file");
                break;
            default:
                tr_record_uint64_2_1("FUZZ", last_id, v, ~std::uint64_t{v});
        }
    }
    return last_id;
}

// The writer over a foreign file: what it leaves must be sound.
void write_into(const std::uint8_t *file, std::size_t file_size, bool own_header) {
    std::size_t padded = (std::max(file_size, kPage) + kPage - 1) / kPage * kPage;
    std::vector<unsigned char> bytes(padded, 0);
    std::memcpy(bytes.data(), file, file_size);
    if (own_header) make_own_header(bytes);
    // A reader's position would only make the writer wait.
    auto *h = reinterpret_cast<FileHeader *>(bytes.data());
    h->reader_pause = 0;
    h->reader_sequence = pv::tr::kReaderGone;

    std::string path = scratch_dir + "/trace";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, bytes.data(), padded) != static_cast<ssize_t>(padded)) std::abort();
    close(fd);

    static const tr_category_description_t cats[] = {{0, const_cast<char *>("Info"), 1, 1}};
    if (tr_set_size_1(static_cast<int>(padded)) != 0 ||
        tr_register_component_1("FUZZ", levels, cats, 1) != 0 ||
        tr_set_filename_1(path.c_str()) != 0)
        std::abort();
    std::uint32_t last_id = write_records(file, file_size);
    tr_term();

    // The file as the writer left it.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::vector<unsigned char> out(padded + 1);
    ssize_t got = read(fd, out.data(), out.size());
    close(fd);
    if (got != static_cast<ssize_t>(padded)) std::abort();
    if (!valid_header(out.data(), padded)) std::abort();
    const auto *oh = reinterpret_cast<const FileHeader *>(out.data());
    // The records tile the file once around from the write position, and the
    // newest (the one that ends there) is the last record written.
    std::uint32_t next = oh->next_record, pos = next, newest = 0;
    std::uint64_t walked = 0;
    do {
        std::uint32_t len = pv::tr::load_u32(out.data() + pos);
        if (len < pv::tr::kMinFiller || std::uint64_t{pos} + len > padded ||
            (len % 4 != 0 && pos + len != padded) || (walked += len) > padded)
            std::abort();
        newest = pos;
        pos += len;
        if (pos == padded) pos = oh->first_record;
    } while (pos != next);
    std::uint16_t type;
    std::memcpy(&type, out.data() + newest + 4, sizeof type);
    if (type == pv::tr::kFiller || type == pv::tr::kUnfinished ||
        pv::tr::load_u32(out.data() + newest + 28) != last_id)
        std::abort();
    if (!read_named(path)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    if (size < 2) return 0;
    unsigned word = data[0] | (unsigned{data[1]} << 8);
    std::size_t n = word & kLengthMask;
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

    if (word & kWriter)
        write_into(file, file_size, (word & kOwnHeader) != 0);
    else if (word & kAsGiven)
        read_as_given(file, file_size);
    else
        read_repaired(file, file_size);
    free_template_info();
    return 0;
}
