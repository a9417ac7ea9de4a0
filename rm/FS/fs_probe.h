// The five probes of the file system manager: which ext2 devices the node
// has (getNewList), whether a device holds ext2 (isExt2), the persistent
// attribute values of one device (findExt2Attrs), where a device is mounted
// (findMtDir) and how full it is (findExt2Stat). They read the node through
// an FSSourceV1 and never throw; they return the codes below.
//
// Names in lists and values are UTF-8; names handed to the source are
// converted to the local code set first, and text read from the tables is
// converted to UTF-8. A conversion that fails is traced and the text used
// as it is. Every conversion allocates its own result, so the probes run on
// several threads at once (the converters serialise themselves).
#ifndef PV_FS_PROBE_H
#define PV_FS_PROBE_H

#include <pv/cu_iconv.h>
#include <pv/dev.h>
#include <pv/rm_types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs_source.h"

// Result codes of the probes.
enum {
    FS_OK = 0,
    FS_NOT_EXT2_MAGIC = 1,  // isExt2: another magic
    FS_NOT_MOUNTED = 1,     // findMtDir
    FS_CANNOT_OPEN = 294,
    FS_NOT_BLOCK = 295,  // not a block device, or the super block cannot be read
    FS_NOT_EXT2 = 296,   // findExt2Attrs
};

// Attribute ids of ZEL.FileSystem's persistent resource attributes.
enum {
    FS_ATTR_RESOURCE_HANDLE = 0,
    FS_ATTR_NAME = 1,
    FS_ATTR_VARIETY = 2,
    FS_ATTR_NODE_LIST = 3,
    FS_ATTR_RESOURCE_TYPE = 4,
    FS_ATTR_MOUNT_POINT = 5,
    FS_ATTR_MOUNT_DIR = 6,
    FS_ATTR_DEV = 7,
    FS_ATTR_VFS = 8,
    FS_ATTR_PERMISSIONS = 11,
    FS_ATTR_SIZE = 14,
    FS_ATTR_FS_STATE = 21,
    FS_ATTR_ERRORS_BEHAVIOR = 22,
    FS_ATTR_RESERVED_BLOCK = 23,
    FS_ATTR_MOUNT_COUNT = 24,
    FS_ATTR_MAX_MNT_COUNT = 25,
    FS_ATTR_NO_DEV = 26,
    FS_ATTR_NO_SUID = 27,
    FS_ATTR_DUMP_INTERVAL = 28,
    FS_ATTR_FSCK_PASS = 29,
    FS_ATTR_BLOCK_SIZE = 30,
    FS_PERS_ATTR_COUNT = 31,
};

constexpr std::uint32_t FS_EXT2_VARIETY = 3;

// The ext2 super block as the probes read it: 1024 bytes at byte 1024 of
// the device, little-endian.
namespace ext2sb {
constexpr off_t kOffset = 1024;
constexpr size_t kSize = 1024;
constexpr size_t kReservedBlocks = 8;  // u32
constexpr size_t kMountCount = 52;     // u16
constexpr size_t kMaxMountCount = 54;  // s16
constexpr size_t kMagic = 56;          // u16
constexpr size_t kState = 58;          // u16
constexpr size_t kErrors = 60;         // u16
constexpr std::uint16_t kMagicExt2 = 0xEF53;
constexpr std::uint16_t kMagicOld = 0xEF51;
}  // namespace ext2sb

// One line of fstab, mtab or /proc/mounts that counts: six fields, the last
// two numbers; octal escapes (\040 for a blank) decoded.
struct FSMountLineV1 {
    std::string device, directory, type, options;
    int dumpInterval = 0;
    int fsckPass = 0;
};
bool FSParseMountLineV1(const std::string &line, FSMountLineV1 *out);
// One line of /proc/partitions that counts: major, minor, blocks, name.
bool FSParsePartitionLineV1(const std::string &line, std::string *name);

// The values gathered for one device; cleared before each device.
struct Ext2AttrDataV1 {
    std::string tableMountDir;  // Name, MountPoint
    std::string currentMountDir;
    std::string device;
    std::string type;
    std::string permissions;
    std::string state;
    std::string errorsBehavior;
    std::string devOption;
    std::string suidOption;
    std::uint32_t dumpInterval = 0, fsckPass = 0;
    std::uint32_t reservedBlocks = 0, mountCount = 0, maxMountCount = 0;
    std::uint32_t sizeKB = 0, blockSize = 0;
    std::int32_t percentUsed = 0, percentInodesUsed = 0;
    std::uint32_t opState = 0;
};

// Size in KB from statfs: blocks x block size / 1024 in 64 bits, saturated
// at 2^32 - 1. A percentage: part x 100 / whole rounded half up, at least 1
// when part is above 0; 0 when whole is 0.
std::uint32_t FSSizeKBV1(std::uint64_t blockSize, std::uint64_t blocks);
std::int32_t FSPercentV1(std::uint64_t part, std::uint64_t whole);

// What a resource reports of its device at one moment: OpState 1 with the
// mount directory and both percentages while mounted; 2 and zeros when it
// is not, or when neither mount table can be read.
struct FSMountStateV1 {
    std::uint32_t opState = 2;
    std::int32_t percentUsed = 0, percentInodesUsed = 0;
    std::string mountDir;
};

class FileSystemProbes {
  public:
    // The converters may be null (the text is then used as it is); they,
    // the source and the trace component outlive the probes.
    FileSystemProbes(FSSourceV1 &source, cu_iconv_t *toUtf8, cu_iconv_t *fromUtf8,
                     CTraceComponentV1 *trace);

    // The devices of the current ext2 file systems, each once; FS_OK, or
    // FS_CANNOT_OPEN when /proc/partitions cannot be read.
    int getNewList(std::vector<std::string> *devices);
    int isExt2(const std::string &device);
    // Fills record and values (pointing into record) and returns how many
    // values (17 or 19), or FS_CANNOT_OPEN, FS_NOT_BLOCK, FS_NOT_EXT2.
    int findExt2Attrs(bool firstHarvest, bool newResource, Ext2AttrDataV1 *record,
                      const std::string &device, std::vector<rm_attribute_value> *values);
    // FS_OK with the mount directory, FS_NOT_MOUNTED with it empty, or
    // FS_CANNOT_OPEN when neither mount table gave the device and
    // /proc/mounts cannot be read.
    int findMtDir(const std::string &device, std::string *directory);
    // Size, block size, both percentages and the operational state (1).
    // FS_OK, or FS_CANNOT_OPEN when statfs fails (figures 0).
    int findExt2Stat(const std::string &directory, Ext2AttrDataV1 *record);
    // One mount lookup and at most one statfs, for all the dynamic values
    // of one report.
    FSMountStateV1 mountState(const std::string &device);

    std::string toUtf8(const std::string &text) { return convert(pItsToUtf8, text); }
    std::string toSys(const std::string &text) { return convert(pItsFromUtf8, text); }

  private:
    std::string convert(cu_iconv_t *converter, const std::string &text);
    bool readTable(const char *path, std::vector<FSMountLineV1> *lines);
    void traceText(unsigned int id, const char *format, const std::string &text);

    FSSourceV1 &itsSource;
    cu_iconv_t *pItsToUtf8;
    cu_iconv_t *pItsFromUtf8;
    CTraceComponentV1 *pItsTrace;
};

#endif
