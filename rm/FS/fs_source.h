// What the file system probes read of the node, behind one small interface
// so that the probes run on fixtures as well as on the system: text files
// as whole lines, the status of a device, bytes of a device and the space
// figures of a mounted directory.
#ifndef PV_FS_SOURCE_H
#define PV_FS_SOURCE_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The figures of statfs that the probes use, in 64 bits.
struct FSStatV1 {
    std::uint64_t blockSize;
    std::uint64_t blocks;  // total data blocks
    std::uint64_t freeBlocks;
    std::uint64_t available;  // free blocks an unprivileged user may take
    std::uint64_t inodes;
    std::uint64_t freeInodes;
};

class FSSourceV1 {
  public:
    enum DeviceRead { ReadOk = 0, OpenFailed = 1, ReadFailed = 2 };

    virtual ~FSSourceV1();
    // Every line of the file, whole and without its line end; false when
    // the file cannot be opened.
    virtual bool readLines(const std::string &path, std::vector<std::string> *lines) = 0;
    // True when stat succeeds and shows a block device.
    virtual bool isBlockDevice(const std::string &path) = 0;
    // Exactly length bytes at offset of the device.
    virtual DeviceRead readDevice(const std::string &path, off_t offset, size_t length,
                                  unsigned char *out) = 0;
    // False when statfs fails.
    virtual bool statFs(const std::string &directory, FSStatV1 *out) = 0;
};

// The node itself; devices are opened O_RDONLY|O_NONBLOCK|O_CLOEXEC, so an
// open never waits for a device and never leaks into a child.
FSSourceV1 &FSSystemSourceV1();

#endif
