// classdefasm [class id map file]
//
// Assembles the class definition fragments (".cdef") of the input directory
// that the class id map names into assembled.cdb in the output directory.
// Messages go to standard error; the exit status tells the outcome.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <pv/cdb_format.h>
#include <pv/cdb_reader.h>

#include "assembler.h"
#include "class_id.h"
#include "mcmmap.h"

namespace {

using pv::cdb::Assembler;
using pv::cdb::ClassId;
using pv::cdb::MCMmap;

void say(const std::string &message) { std::fprintf(stderr, "%s\n", message.c_str()); }

std::string from_env(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return v && *v ? v : fallback;
}

// A name is an input when its first ".cdef" ends it ("a.cdef.bak" and
// "a.cdeff" are not).
bool is_fragment_name(const char *name) {
    const char *hit = std::strstr(name, HUB_CDB_FRAGMENT_SUFFIX);
    return hit && hit[std::strlen(HUB_CDB_FRAGMENT_SUFFIX)] == '\0';
}

bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The new database goes to a temporary file beside the old one, reaches the
// disk, and only then takes the old one's name: a crash or a full disk never
// leaves a partial assembled.cdb behind.
bool write_database(const std::string &dir, const std::string &path,
                    const std::vector<uint8_t> &bytes) {
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    mode_t mask = ::umask(0);
    ::umask(mask);
    bool ok = ::fchmod(fd, 0644 & ~mask) == 0 && write_all(fd, bytes.data(), bytes.size()) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the directory.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// What stands under the output's name before it is replaced.
enum class OldOutput { none, database, other, unreadable };

// An old output is replaced when it is empty or begins with an assembled
// database's header, whatever its format version, checksum or directory: an
// empty, damaged or older database is just what a rebuild is for. Anything
// else under the name (another kind of file, a link, a directory) is
// someone's own and is left alone. Only the header is read, so no mapping
// can fail here.
OldOutput old_output(const std::string &path, int *err) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        *err = errno;
        return errno == ENOENT ? OldOutput::none : OldOutput::unreadable;
    }
    if (!S_ISREG(st.st_mode)) return OldOutput::other;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return errno == ELOOP ? OldOutput::other : OldOutput::unreadable;
    }
    // Judged by what the descriptor shows: the name may have changed since.
    hub_cdb_header h;
    size_t got = 0;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (regular && got < sizeof h) {
        ssize_t n = ::pread(fd, reinterpret_cast<char *>(&h) + got, sizeof h - got,
                            static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = errno;
            ::close(fd);
            return OldOutput::unreadable;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!regular) return OldOutput::other;
    if (got == 0) return OldOutput::database;
    // Any version of the format: the word's first byte in file order ('1'
    // today) may differ, the "tmf" after it may not. Word 3 is 0 in every
    // assembled database (a fragment's is its own).
    constexpr uint32_t kFormatFamily = HUB_CDB_FORMAT & 0xFFFFFF00u;
    if (got == sizeof h && (h.cdb_hdr_format & 0xFFFFFF00u) == kFormatFamily &&
        h.cdb_hdr_word3 == 0)
        return OldOutput::database;
    return OldOutput::other;
}

int run(int argc, char **argv) {
    const std::string in_dir =
        from_env("HUB_CLASSDEFASM_INPUT_DIRECTORY", "/usr/sbin/pavo/cfg/rmdefs");
    const std::string out_dir = from_env("HUB_CLASSDEFASM_OUTPUT_DIRECTORY", ".");

    std::FILE *map_file = stdin;
    if (argc > 1) {
        map_file = std::fopen(argv[1], "r");
        if (!map_file) {
            say(std::string("Could not open class id map file (") + argv[1] + ").  Exiting....");
            return pv::cdb::kMapOpen;
        }
    }
    std::unique_ptr<ClassId> map;
    try {
        map = ClassId::Read(map_file);
    } catch (const ClassId::SyntaxError &e) {
        say("Syntax error in class id map (" + std::string(argc > 1 ? argv[1] : "standard input") +
            ", line " + std::to_string(e.line) + "): " + e.reason + ".  Exiting....");
        return pv::cdb::kNoMap;
    }
    if (map_file != stdin) std::fclose(map_file);
    if (!map) {
        say("No class id map.  Exiting....");
        return pv::cdb::kNoMap;
    }

    DIR *dir = ::opendir(in_dir.c_str());
    if (!dir) return pv::cdb::kInputDir;
    std::vector<std::string> names;
    try {
        names.reserve(1024);
        while (const dirent *d = ::readdir(dir)) {
            if (!is_fragment_name(d->d_name)) continue;
            if (names.size() == names.capacity()) names.reserve(names.size() + 1024);
            names.emplace_back(d->d_name);
        }
    } catch (const std::bad_alloc &) {
        ::closedir(dir);
        return pv::cdb::kNoMemory;
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return std::strcmp(a.c_str(), b.c_str()) < 0;
    });

    // The assembler copies what it takes, so each input is released at once.
    Assembler assembler(map.get(), say);
    for (const std::string &name : names) {
        const std::string path = in_dir + "/" + name;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::unique_ptr<MCMmap> input;
        try {
            input = std::make_unique<MCMmap>(path);
        } catch (const MCMmap::Exception &) {
            say("Could not mmap file(" + path + ").  Exiting....");
            return pv::cdb::kMmap;
        }
        if (int status = assembler.add(path, input->bytes())) return status;
    }

    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    std::vector<uint8_t> database;
    const std::string out_path = out_dir + "/" + HUB_CDB_ASSEMBLED_NAME;
    int status = assembler.finish(
        {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec)}, &database);
    const std::string no_room = "Could not mmap file(" + out_path + ").  Exiting....";
    if (status == pv::cdb::kMmap) say(no_room);
    if (status != pv::cdb::kDone) return status;
    int err = 0;
    switch (old_output(out_path, &err)) {
        case OldOutput::none:
        case OldOutput::database:
            break;
        case OldOutput::other:
            say(out_path + " is no class definition database; it is left as it is.  Exiting....");
            return pv::cdb::kMmap;
        case OldOutput::unreadable:
            say("Could not read file(" + out_path + "): " + std::strerror(err) +
                "; it is left as it is.  Exiting....");
            return pv::cdb::kMmap;
    }
    if (!write_database(out_dir, out_path, database)) {
        say(no_room);
        return pv::cdb::kMmap;
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        say("Out of memory.  Exiting....");
        return pv::cdb::kNoMemory;
    }
}
