// The file system probes.
#include "fs_probe.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Trace record ids of the probes (category Info, 0 Errors), clear of the
// attribute services' 100 to 104 under the same component.
enum : unsigned int {
    kTraceConversion = 141,  // T1
    kTraceOpenFile = 142,    // T2
    kTraceStat = 143,        // T3
    kTraceOpenDevice = 144,  // T4
    kTraceSuperBlock = 145,  // T5
    kTraceIsExt2 = 146,      // T6
    kTraceNotExt2 = 147,     // T7
    kTraceCount = 148,
};

constexpr const char kPartitions[] = "/proc/partitions";
constexpr const char kFstab[] = "/etc/fstab";
constexpr const char kMtab[] = "/etc/mtab";
constexpr const char kProcMounts[] = "/proc/mounts";

// Runs of white space count as one separator, so leading, trailing or doubled blanks yield no
// empty field. Callers can index by position once they have checked the count.
std::vector<std::string> splitFields(const std::string &line) {
    std::vector<std::string> fields;
    size_t i = 0, n = line.size();
    while (i < n) {
        while (i < n && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < n && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        // Blanks at the end of a line leave i equal to start, and no field is added for them.
        if (i > start) fields.emplace_back(line, start, i - start);
    }
    return fields;
}

// A field read as %d reads it: an optional sign and digits; whole says
// whether nothing may follow them.
bool scanInt(const std::string &field, bool whole, int *out) {
    // The field comes from splitFields and holds no white space. A value outside int is clamped
    // instead of refused, so 99999999999 gives INT_MAX. On false, *out keeps its former value.
    const char *text = field.c_str();
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // With whole set, "12x" is refused; without it the same field reads as 12. A field that starts
    // with no number is refused either way.
    if (end == text || (whole && *end != '\0')) return false;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    *out = static_cast<int>(value);
    return true;
}

// The mount tables write a blank, tab, line feed and backslash in a field
// as a backslash and three octal digits.
std::string decodeOctal(const std::string &field) {
    // One pass from left to right: a decoded character goes straight to the result and is not
    // looked at again, so "\134040" becomes the four characters "\040" and not a blank.
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash. For "\040" at i = 0 the size is 4 and 3 < 4
        // holds; a shorter tail is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char *d = field.c_str() + i + 1;
            // A first digit of at most 3 keeps the value within one byte: \377 is 255. Anything
            // else after the backslash is ordinary text.
            if (d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' &&
                d[2] <= '7') {
                // \040 gives 0 * 64 + 4 * 8 + 0 = 32, the blank.
                out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Putting the number together from single bytes gives the same result on any host byte order and
// needs no alignment of p. The bytes 53 EF give 0xEF53.
std::uint16_t le16(const unsigned char *p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char *p) {
    // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// This is a plain substring search, not a match of whole options: "nodev" also contains "dev".
// Callers must therefore test the longer word first.
bool contains(const std::string &text, const char *part) {
    return text.find(part) != std::string::npos;
}

// The value borrows the characters of text and copies nothing. The string must outlive the value
// and stay unchanged and unmoved while it is in use; the cast is there because the field is not
// const.
rm_attribute_value stringValue(int id, const std::string &text) {
    rm_attribute_value v{};
    v.rm_attribute_id = static_cast<pv_uint32_t>(id);
    v.rm_data_type = PV_CHAR_PTR;
    v.rm_value.ptr_char = const_cast<char *>(text.c_str());
    return v;
}
rm_attribute_value uintValue(int id, std::uint32_t value) {
    rm_attribute_value v{};
    v.rm_attribute_id = static_cast<pv_uint32_t>(id);
    v.rm_data_type = PV_UINT32;
    v.rm_value.val_uint32 = value;
    return v;
}

}  // namespace

bool FSParseMountLineV1(const std::string &line, FSMountLineV1 *out) {
    std::vector<std::string> f = splitFields(line);
    // Further fields are ignored. A line such as "#/dev/sda1 / ext2 defaults 1 1" has six fields
    // and passes, so callers have to look at the first character of the device themselves.
    if (f.size() < 6) return false;
    // The fifth field must be a whole number for the sixth to be scanned.
    if (!scanInt(f[4], true, &out->dumpInterval) || !scanInt(f[5], false, &out->fsckPass))
        return false;
    // The fields are decoded after the split, since a decoded blank would otherwise cut a
    // directory name in two. On false these four strings are untouched, though dumpInterval may
    // already be set.
    out->device = decodeOctal(f[0]);
    out->directory = decodeOctal(f[1]);
    out->type = decodeOctal(f[2]);
    out->options = decodeOctal(f[3]);
    return true;
}

// The heading line of the table falls out because its first three fields are not numbers. On true
// the name has at least one character, as splitFields yields no empty fields; getNewList relies on
// this when it looks at the last one.
bool FSParsePartitionLineV1(const std::string &line, std::string *name) {
    std::vector<std::string> f = splitFields(line);
    int ignored;
    if (f.size() < 4) return false;
    for (int i = 0; i < 3; ++i)
        if (!scanInt(f[i], true, &ignored)) return false;
    *name = f[3];
    return true;
}

std::uint32_t FSSizeKBV1(std::uint64_t blockSize, std::uint64_t blocks) {
    // The product of two 64-bit numbers fits in 128 bits, so nothing wraps before the division.
    // 1000 blocks of 4096 bytes give 4000; a fraction of a KB is dropped, so 3 blocks of 512 give
    // 1.
    unsigned __int128 kb = static_cast<unsigned __int128>(blockSize) * blocks / 1024;
    // Saturation keeps a huge file system from showing up as a small one: 2^32 blocks of 4096
    // bytes are 2^34 KB and come back as 2^32 - 1.
    return kb > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(kb);
}

std::int32_t FSPercentV1(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0 || part == 0) return 0;
    // Holds the result at 100 or below, whatever figures come in.
    if (part > whole) part = whole;
    long double quotient =
        static_cast<long double>(part) * 100.0L / static_cast<long double>(whole);
    // The cast truncates, so adding one half rounds: 1 of 8 is 12.5 and gives 13. 1 of 1000 is
    // 0.1, truncates to 0 and is raised to 1 below, so that a little use differs from none.
    std::int32_t percent = static_cast<std::int32_t>(quotient + 0.5L);
    return percent == 0 ? 1 : percent;
}

FileSystemProbes::FileSystemProbes(FSSourceV1 &source, cu_iconv_t *toUtf8, cu_iconv_t *fromUtf8,
                                   CTraceComponentV1 *trace)
    : itsSource(source), pItsToUtf8(toUtf8), pItsFromUtf8(fromUtf8), pItsTrace(trace) {}

// A null trace component turns tracing off. The format must take exactly one string argument.
void FileSystemProbes::traceText(unsigned int id, const char *format, const std::string &text) {
    if (pItsTrace != nullptr) pItsTrace->recordFmtString(1, 1, id, format, text.c_str());
}

std::string FileSystemProbes::convert(cu_iconv_t *converter, const std::string &text) {
    if (converter == nullptr) return text;
    char *out = nullptr;
    size_t inLength = 0, outLength = 0;
    // The converter hands back a buffer that is released here with free, on success and on failure
    // alike; free accepts null, so the failure branch needs no test.
    if (cu_iconv_str_1(converter, 0, text.c_str(), &inLength, &out, &outLength) != 0 ||
        out == nullptr) {
        std::free(out);
        traceText(kTraceConversion, "Conversion of \"%s\" failed", text);
        return text;
    }
    std::string result(out);
    std::free(out);
    return result;
}

bool FileSystemProbes::readTable(const char *path, std::vector<FSMountLineV1> *lines) {
    std::vector<std::string> text;
    // Cleared before the read, so that after a failure the caller holds no lines of a table read
    // earlier into the same vector, as findExt2Attrs uses it.
    lines->clear();
    if (!itsSource.readLines(path, &text)) {
        traceText(kTraceOpenFile, "Cannot open file \"%s\"", path);
        return false;
    }
    for (const std::string &line : text) {
        // A new entry for each line, because the last one was moved from or may be half filled.
        // Lines that do not parse are dropped without a trace.
        FSMountLineV1 entry;
        if (FSParseMountLineV1(line, &entry)) lines->push_back(std::move(entry));
    }
    return true;
}

// Candidates come from two places: partitions, whose super block is read to confirm ext2, and the
// three mount tables, whose type field is taken at its word. An unreadable partition table ends
// the call with an empty list, while an unreadable mount table is passed over.
int FileSystemProbes::getNewList(std::vector<std::string> *devices) {
    devices->clear();
    std::vector<std::string> text;
    if (!itsSource.readLines(kPartitions, &text)) {
        traceText(kTraceOpenFile, "Cannot open file \"%s\"", kPartitions);
        return FS_CANNOT_OPEN;
    }
    // The lambda holds the pointer to the caller's vector, so it sees the devices added so far,
    // including those of earlier tables.
    auto listed = [devices](const std::string &device) {
        for (const std::string &d : *devices)
            if (d == device) return true;
        return false;
    };
    for (const std::string &line : text) {
        std::string name;
        if (!FSParsePartitionLineV1(line, &name)) continue;
        // A whole disk's name does not end in a digit.
        if (!std::isdigit(static_cast<unsigned char>(name.back()))) continue;
        std::string device = "/dev/" + toUtf8(name);
        // The cheap list test comes first and spares a second device read when a name repeats. The
        // name is already in UTF-8 here, the form in which the mount tables' names are compared
        // below.
        if (!listed(device) && isExt2(device) == FS_OK) devices->push_back(device);
    }
    // A device on two lines, or in several tables, is one file system.
    for (const char *path : {kFstab, kMtab, kProcMounts}) {
        std::vector<FSMountLineV1> lines;
        if (!readTable(path, &lines)) continue;
        // Comparing pointers is enough, as path is one of the very arrays the loop runs over.
        bool procMounts = path == kProcMounts;
        for (const FSMountLineV1 &l : lines) {
            // Asking for a leading slash drops comment lines as well as devices that are not given
            // as a path.
            if (l.device.empty() || l.device[0] != '/' || l.type != "ext2") continue;
            // The root entry of /proc/mounts adds nothing; the root device gets into the list
            // through the partitions, fstab or mtab.
            if (procMounts && l.directory == "/") continue;
            std::string device = toUtf8(l.device);
            if (!listed(device)) devices->push_back(device);
        }
    }
    if (pItsTrace != nullptr)
        pItsTrace->recordFmtString(1, 1, kTraceCount, "Number of current file systems = %d",
                                   static_cast<int>(devices->size()));
    return FS_OK;
}

int FileSystemProbes::isExt2(const std::string &device) {
    std::string sys = toSys(device);
    // This stands for a path that is no block device and also for a super block that cannot be
    // read in full; the switch replaces it in the other cases.
    int rc = FS_NOT_BLOCK;
    if (itsSource.isBlockDevice(sys)) {
        unsigned char sb[ext2sb::kSize];
        switch (itsSource.readDevice(sys, ext2sb::kOffset, sizeof sb, sb)) {
            case FSSourceV1::ReadOk: {
                std::uint16_t magic = le16(sb + ext2sb::kMagic);
                rc = magic == ext2sb::kMagicExt2 || magic == ext2sb::kMagicOld ? FS_OK
                                                                               : FS_NOT_EXT2_MAGIC;
                break;
            }
            case FSSourceV1::OpenFailed:
                rc = FS_CANNOT_OPEN;
                break;
            default:
                break;
        }
    }
    if (rc == FS_OK)
        traceText(kTraceIsExt2, "      \"%s\" is an EXT2 file system", device);
    else
        traceText(kTraceNotExt2, "      \"%s\" is NOT an EXT2 file system", device);
    return rc;
}

// Works in stages: super block, then fstab, then the current mount table, and last the value list.
// Record and values are reset first, so an early return leaves both empty. The error codes start
// at 294 and the count ends at 19, so one int can carry either.
int FileSystemProbes::findExt2Attrs(bool firstHarvest, bool newResource, Ext2AttrDataV1 *r,
                                    const std::string &device,
                                    std::vector<rm_attribute_value> *values) {
    *r = Ext2AttrDataV1();
    values->clear();
    std::string sys = toSys(device);
    if (!itsSource.isBlockDevice(sys)) {
        if (pItsTrace != nullptr)
            pItsTrace->recordString(1, 1, kTraceStat,
                                    "System call stat(devNameSystem, &statbuf) failed");
        return FS_NOT_BLOCK;
    }
    unsigned char sb[ext2sb::kSize];
    switch (itsSource.readDevice(sys, ext2sb::kOffset, sizeof sb, sb)) {
        case FSSourceV1::OpenFailed:
            traceText(kTraceOpenDevice, "Cannot open device \"%s\"", device);
            return FS_CANNOT_OPEN;
        case FSSourceV1::ReadFailed:
            if (pItsTrace != nullptr)
                pItsTrace->recordString(1, 1, kTraceSuperBlock,
                                        "Not a valid ext2 file system super block");
            return FS_NOT_BLOCK;
        default:
            break;
    }
    std::uint16_t magic = le16(sb + ext2sb::kMagic);
    if (magic != ext2sb::kMagicExt2 && magic != ext2sb::kMagicOld) return FS_NOT_EXT2;
    r->device = device;
    r->type = "ext2";
    r->reservedBlocks = le32(sb + ext2sb::kReservedBlocks);
    r->mountCount = le16(sb + ext2sb::kMountCount);
    // The field is signed on disk and is widened with its sign: 0xFFFF becomes -1 and is stored as
    // 4294967295, while 20 stays 20.
    r->maxMountCount = static_cast<std::uint32_t>(
        static_cast<std::int32_t>(static_cast<std::int16_t>(le16(sb + ext2sb::kMaxMountCount))));
    // Any other number, such as 2, leaves the state an empty string, which is still sent as a
    // value. The error behaviour below is treated alike.
    switch (le16(sb + ext2sb::kState)) {
        case 0:
            r->state = "not clean";
            break;
        case 1:
            r->state = "clean";
            break;
        default:
            break;
    }
    switch (le16(sb + ext2sb::kErrors)) {
        case 1:
            r->errorsBehavior = "continue";
            break;
        case 2:
            r->errorsBehavior = "remount-ro";
            break;
        case 3:
            r->errorsBehavior = "panic";
            break;
        default:
            break;
    }

    // The table's name is converted first because device is in UTF-8. The names must then be equal
    // character for character; another path to the same device does not match.
    auto matches = [&](const FSMountLineV1 &l) {
        return !l.device.empty() && l.device[0] != '#' && l.type == "ext2" &&
               toUtf8(l.device) == device;
    };
    std::vector<FSMountLineV1> lines;
    bool fstabLine = false, defaults = false;
    if (readTable(kFstab, &lines)) {
        for (const FSMountLineV1 &l : lines) {
            if (!matches(l)) continue;
            fstabLine = true;
            r->tableMountDir = toUtf8(l.directory);
            // The three options set here are provisional: a mounted device overwrites them below
            // and an unmounted one has them cleared. The flag is what carries on, standing in for
            // options the mount table does not spell out.
            if (contains(l.options, "defaults")) {
                defaults = true;
                r->permissions = r->devOption = r->suidOption = "defaults";
            }
            r->dumpInterval = static_cast<std::uint32_t>(l.dumpInterval);
            r->fsckPass = static_cast<std::uint32_t>(l.fsckPass);
            break;
        }
    }
    bool mounted = false;
    // /proc/mounts is read only when mtab cannot be opened. An mtab that opens but lacks the
    // device means not mounted here, whereas findMtDir goes on to the second table.
    if (readTable(kMtab, &lines) || readTable(kProcMounts, &lines)) {
        for (const FSMountLineV1 &l : lines) {
            if (!matches(l)) continue;
            std::string directory = toUtf8(l.directory);
            // The fstab line has priority for the configured directory and the two numbers; the
            // mount table supplies them when fstab has no line for the device.
            if (!fstabLine) {
                r->tableMountDir = directory;
                r->dumpInterval = static_cast<std::uint32_t>(l.dumpInterval);
                r->fsckPass = static_cast<std::uint32_t>(l.fsckPass);
            }
            r->currentMountDir = directory;
            // The result is not needed: if statfs fails, the sizes are 0 and the device still
            // counts as mounted.
            findExt2Stat(directory, r);
            mounted = true;
            const std::string &o = l.options;
            r->permissions = contains(o, "rw") || defaults ? "rw" : contains(o, "ro") ? "ro" : "";
            // "nodev" is tested before "dev", which it contains; the other way round it would be
            // reported as "dev". The same holds for "nosuid" and "suid".
            r->devOption = contains(o, "nodev")             ? "nodev"
                           : contains(o, "dev") || defaults ? "dev"
                                                            : "";
            r->suidOption = contains(o, "nosuid")             ? "nosuid"
                            : contains(o, "suid") || defaults ? "suid"
                                                              : "";
            break;
        }
    }

    // From here on the values point into the strings of r, so each string must have its final
    // content before it is pushed. Copying, moving or refilling the record later would leave the
    // pointers stale.
    values->push_back(stringValue(FS_ATTR_NAME, r->tableMountDir));
    values->push_back(stringValue(FS_ATTR_MOUNT_POINT, r->tableMountDir));
    values->push_back(stringValue(FS_ATTR_DEV, r->device));
    values->push_back(stringValue(FS_ATTR_VFS, r->type));
    values->push_back(stringValue(FS_ATTR_FS_STATE, r->state));
    values->push_back(stringValue(FS_ATTR_ERRORS_BEHAVIOR, r->errorsBehavior));
    values->push_back(uintValue(FS_ATTR_RESERVED_BLOCK, r->reservedBlocks));
    values->push_back(uintValue(FS_ATTR_MOUNT_COUNT, r->mountCount));
    values->push_back(uintValue(FS_ATTR_MAX_MNT_COUNT, r->maxMountCount));
    values->push_back(uintValue(FS_ATTR_DUMP_INTERVAL, r->dumpInterval));
    values->push_back(uintValue(FS_ATTR_FSCK_PASS, r->fsckPass));
    if (!mounted) {
        // Only "defaults" from fstab can be there; an unmounted file system
        // shows none of its options.
        r->currentMountDir.clear();
        // Clearing has to come before the four pushes below, which take the addresses of these
        // strings.
        r->permissions.clear();
        r->devOption.clear();
        r->suidOption.clear();
    }
    values->push_back(stringValue(FS_ATTR_MOUNT_DIR, r->currentMountDir));
    values->push_back(stringValue(FS_ATTR_PERMISSIONS, r->permissions));
    values->push_back(stringValue(FS_ATTR_NO_DEV, r->devOption));
    values->push_back(stringValue(FS_ATTR_NO_SUID, r->suidOption));
    // An unmounted device has no measured sizes. The zeros go out on a first harvest or for a new
    // resource; otherwise the two values are left out, giving 17 values instead of 19.
    if (mounted || firstHarvest || newResource) {
        values->push_back(uintValue(FS_ATTR_SIZE, r->sizeKB));
        values->push_back(uintValue(FS_ATTR_BLOCK_SIZE, r->blockSize));
    }
    values->push_back(uintValue(FS_ATTR_RESOURCE_TYPE, 1));
    values->push_back(uintValue(FS_ATTR_VARIETY, FS_EXT2_VARIETY));
    return static_cast<int>(values->size());
}

// mtab is searched first, and a match there ends the call without opening /proc/mounts. Failing to
// open mtab does not count as an error by itself.
int FileSystemProbes::findMtDir(const std::string &device, std::string *directory) {
    directory->clear();
    std::vector<FSMountLineV1> lines;
    bool procMountsRead = false;
    for (const char *path : {kMtab, kProcMounts}) {
        if (!readTable(path, &lines)) continue;
        if (path == kProcMounts) procMountsRead = true;
        for (const FSMountLineV1 &l : lines) {
            if (!l.device.empty() && l.device[0] != '#' && l.type == "ext2" && l.device == device) {
                *directory = l.directory;
                return FS_OK;
            }
        }
    }
    // Only a completed search of /proc/mounts is proof that the device is not mounted.
    return procMountsRead ? FS_NOT_MOUNTED : FS_CANNOT_OPEN;
}

int FileSystemProbes::findExt2Stat(const std::string &directory, Ext2AttrDataV1 *r) {
    FSStatV1 st{};
    // Set before statfs is tried, so a mounted directory whose figures cannot be had still reports
    // state 1. Fields not touched in this method keep what the record held.
    r->opState = 1;
    if (!itsSource.statFs(toSys(directory), &st)) {
        r->sizeKB = r->blockSize = 0;
        r->percentUsed = r->percentInodesUsed = 0;
        return FS_CANNOT_OPEN;
    }
    // The subtraction is unsigned and would wrap to a huge number if more blocks were free than
    // exist; 0 is used then. The inodes below get the same guard.
    std::uint64_t used = st.blocks > st.freeBlocks ? st.blocks - st.freeBlocks : 0;
    // The whole is what is used plus what ordinary users can still take, which leaves out reserved
    // blocks. With 1000 blocks, 200 free and 150 available, 800 of 950 gives 84 percent, not 80.
    r->percentUsed = FSPercentV1(used, used + st.available);
    std::uint64_t usedInodes = st.inodes > st.freeInodes ? st.inodes - st.freeInodes : 0;
    r->percentInodesUsed = FSPercentV1(usedInodes, st.inodes);
    r->sizeKB = FSSizeKBV1(st.blockSize, st.blocks);
    r->blockSize =
        st.blockSize > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(st.blockSize);
    return FS_OK;
}

FSMountStateV1 FileSystemProbes::mountState(const std::string &device) {
    FSMountStateV1 state;
    std::string directory;
    // The default state, 2 with zeros and no directory, goes back for a device not mounted and for
    // unreadable tables alike. Once a directory is found the state is 1, even if statfs then
    // fails.
    if (findMtDir(device, &directory) != FS_OK) return state;
    Ext2AttrDataV1 record;
    findExt2Stat(directory, &record);
    state.opState = record.opState;
    state.percentUsed = record.percentUsed;
    state.percentInodesUsed = record.percentInodesUsed;
    state.mountDir = directory;
    return state;
}
