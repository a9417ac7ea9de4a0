// The probes' sources on the running node.
#include "fs_source.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Answers the probes' questions with direct system calls on files, devices and mounted
// directories. The one implementation is reached through the accessor at the end, and it keeps no
// data between calls. Each call opens and closes what it needs and reports failure through its
// result, without throwing on a failed system call.
FSSourceV1::~FSSourceV1() = default;

namespace {

class SystemSource : public FSSourceV1 {
  public:
    bool readLines(const std::string &path, std::vector<std::string> *lines) override {
        FILE *f = std::fopen(path.c_str(), "re");
        if (f == nullptr) return false;
        lines->clear();
        // getline allocates this buffer and enlarges it as needed, reusing it from line to line,
        // so it is freed once after the loop.
        char *line = nullptr;
        size_t size = 0;
        ssize_t n;
        while ((n = ::getline(&line, &size, f)) >= 0) {
            size_t length = static_cast<size_t>(n);
            if (length > 0 && line[length - 1] == '\n') --length;
            // The explicit length keeps a zero byte inside a line.
            lines->emplace_back(line, length);
        }
        std::free(line);
        std::fclose(f);
        return true;
    }

    bool isBlockDevice(const std::string &path) override {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    }

    DeviceRead readDevice(const std::string &path, off_t offset, size_t length,
                          unsigned char *out) override {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return OpenFailed;
        size_t done = 0;
        while (done < length) {
            ssize_t n = ::pread(fd, out + done, length - done, offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            // A read of 0 bytes is the end of the device; the block is then short and counts as
            // ReadFailed.
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        return done == length ? ReadOk : ReadFailed;
    }

    bool statFs(const std::string &directory, FSStatV1 *out) override {
        struct statfs st;
        int rc;
        do {
            rc = ::statfs(directory.c_str(), &st);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return false;
        out->blockSize = static_cast<std::uint64_t>(st.f_bsize);
        out->blocks = st.f_blocks;
        out->freeBlocks = st.f_bfree;
        out->available = st.f_bavail;
        out->inodes = st.f_files;
        out->freeInodes = st.f_ffree;
        return true;
    }
};

}  // namespace

FSSourceV1 &FSSystemSourceV1() {
    // Built on the first call, which C++ guards against several threads, and shared by all
    // callers.
    static SystemSource source;
    return source;
}
