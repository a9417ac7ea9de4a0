/*
 * Reads, writes and clears the files tests work on, and mounts and fills a small tmpfs so that
 * space limits are met exactly. A failed ASSERT ends only the helper it stands in; the calling
 * test runs on.
 */
#include "fixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pv::ffdc::testing {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &data, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // The mode given to open is cut by the umask and ignored for an existing file, so it is set
    // again here.
    fchmod(fd, mode);
    close(fd);
}

void clear_ffdc_dir() {
    // A mounted directory cannot be removed, so the mounts go first; where nothing is mounted the
    // error is ignored.
    for (const char *m : {"/var/adm/ffdc/small", "/var/adm/ffdc/stacks"}) umount2(m, MNT_DETACH);
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/var/adm/ffdc", ec))
        std::filesystem::remove_all(e.path(), ec);
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void mount_small_fs(const std::string &dir, long size) {
    mkdir(dir.c_str(), 0755);
    std::string opts = "size=" + std::to_string(size);
    ASSERT_EQ(mount("pv-test", dir.c_str(), "tmpfs", 0, opts.c_str()), 0) << dir;
}

void fill_fs(const std::string &dir, long long free_blocks) {
    struct statfs fs;
    ASSERT_EQ(statfs(dir.c_str(), &fs), 0);
    long long fill = static_cast<long long>(fs.f_bavail) - free_blocks;
    ASSERT_GT(fill, 0);
    static int fillers = 0;
    // A fresh number lets a test fill the same file system twice despite O_EXCL; the second call
    // must ask for fewer free blocks than are left.
    std::string name = dir + "/filler." + std::to_string(++fillers);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    std::string block(static_cast<size_t>(fs.f_bsize), 'x');
    for (long long i = 0; i < fill; ++i)
        ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    close(fd);
    ASSERT_EQ(statfs(dir.c_str(), &fs), 0);
    ASSERT_EQ(static_cast<long long>(fs.f_bavail), free_blocks);
}

}  // namespace pv::ffdc::testing
