// The node as a fixture for the file system probes: tables as lines, block
// devices as bytes with an ext2 super block, statfs figures by directory.
#ifndef PV_FS_TESTS_FAKE_SOURCE_H
#define PV_FS_TESTS_FAKE_SOURCE_H

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fs_probe.h"

namespace fstest {

using Lines = std::vector<std::string>;

struct SuperBlock {
    std::uint16_t magic = 0xEF53;
    std::uint16_t state = 1;
    std::uint16_t errors = 1;
    std::uint32_t reserved = 0;
    std::uint16_t mounts = 0;
    std::int16_t maxMounts = 20;
};

inline std::vector<unsigned char> image(const SuperBlock &s) {
    std::vector<unsigned char> d(2048, 0);
    unsigned char *sb = d.data() + 1024;
    auto put16 = [&](size_t at, std::uint16_t v) {
        sb[at] = v & 0xff;
        sb[at + 1] = v >> 8;
    };
    for (int i = 0; i < 4; ++i) sb[8 + i] = (s.reserved >> (8 * i)) & 0xff;
    put16(52, s.mounts);
    put16(54, static_cast<std::uint16_t>(s.maxMounts));
    put16(56, s.magic);
    put16(58, s.state);
    put16(60, s.errors);
    return d;
}

// The node as a fixture: tables, block devices with their bytes, statfs
// figures by directory.
class FakeSource : public FSSourceV1 {
  public:
    // Tests change the fixture between harvests, never during one.
    std::map<std::string, Lines> files;
    std::map<std::string, std::vector<unsigned char>> devices;
    std::set<std::string> unopenable;  // block devices that cannot be opened
    std::map<std::string, FSStatV1> stats;

    bool readLines(const std::string &path, Lines *lines) override {
        auto it = files.find(path);
        if (it == files.end()) return false;
        *lines = it->second;
        return true;
    }
    bool isBlockDevice(const std::string &path) override {
        return devices.count(path) != 0 || unopenable.count(path) != 0;
    }
    DeviceRead readDevice(const std::string &path, off_t offset, size_t length,
                          unsigned char *out) override {
        if (unopenable.count(path) != 0) return OpenFailed;
        const auto &d = devices.at(path);
        if (static_cast<size_t>(offset) + length > d.size()) return ReadFailed;
        std::memcpy(out, d.data() + offset, length);
        return ReadOk;
    }
    bool statFs(const std::string &directory, FSStatV1 *out) override {
        auto it = stats.find(directory);
        if (it == stats.end()) return false;
        *out = it->second;
        return true;
    }
};

}  // namespace fstest

#endif
