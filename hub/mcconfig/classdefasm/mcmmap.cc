/*
 * Maps a file's whole current size; the descriptor is closed before the constructor ends, since a
 * mapping outlives it.
 */
#include "mcmmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace pv::cdb {

MCMmap::MCMmap(const std::string &path) : path_(path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Exception{errno == EACCES ? 5 : 6, errno};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Saved first because close may overwrite errno.
        int e = errno;
        ::close(fd);
        throw Exception{7, e};
    }
    size_ = static_cast<size_t>(st.st_size);
    // mmap rejects length 0 with EINVAL, so an empty file keeps addr_ null.
    if (size_ > 0) {
        addr_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (addr_ == MAP_FAILED) {
            int e = errno;
            addr_ = nullptr;
            ::close(fd);
            throw Exception{5, e};
        }
    }
    ::close(fd);
}

MCMmap::~MCMmap() {
    // Null when the file was empty.
    if (addr_) ::munmap(addr_, size_);
}

}  // namespace pv::cdb
