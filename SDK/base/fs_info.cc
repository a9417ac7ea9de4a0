// Directory listings with the status of each entry.
#include <dirent.h>
#include <pv/dev_daemon.h>
#include <pv/dev_exception.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Reads a directory into an array of entries, each with its name and stat result, and offers
// sorting and lookup on it. The FSDirectoryInfoV1 constructor goes through the directory twice,
// first to count and then to fill, and FSFileInfoV1 does the stat for each name. Sorting moves the
// pointers in place, so an index from FindFileEntry holds only until the next sort.
constexpr std::size_t kMaxEntryPath = 4093;

bool dot_or_dotdot(const char *name) {
    // Each test stops at the terminating null, so short names are not read past their end. "..a"
    // and ".profile" are ordinary entries.
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Closes the stream on every way out of the scope, exceptions included. Copying is forbidden
// because two owners would close it twice.
class Dir {
  public:
    explicit Dir(DIR *d) : d_(d) {}
    ~Dir() { closedir(d_); }
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    DIR *get() const { return d_; }

  private:
    DIR *d_;
};

// The next entry other than "." and ".."; null at the end. A read error
// throws CBadReadDirV1.
struct dirent *next_entry(DIR *d) {
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // must be cleared before each call.
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) {
            if (errno) throw CBadReadDirV1(errno);
            return nullptr;
        }
        if (!dot_or_dotdot(e->d_name)) return e;
    }
}

}  // namespace

FSFileInfoV1::FSFileInfoV1(const char *directory, const char *name) : itsName(nullptr), itsStat{} {
    if (!name || !directory) throw CInvalidParameterV1();
    std::size_t dl = std::strlen(directory), nl = std::strlen(name);
    if (dl + nl > kMaxEntryPath) throw CInvalidParameterV1();
    itsName = strdup(name);
    if (!itsName) throw CNoMemoryV1();
    // The longest accepted input, 4093 characters, takes 4095 of these 4096 bytes with the slash
    // and the null.
    char path[kMaxEntryPath + 3];
    bool slash = dl > 0 && directory[dl - 1] == '/';
    std::memcpy(path, directory, dl);
    std::size_t at = dl;
    if (!slash) path[at++] = '/';
    std::memcpy(path + at, name, nl + 1);
    // stat follows symbolic links, so size and time are those of the target.
    if (stat(path, &itsStat) != 0) {
        // Saved before free can change errno. The name is freed by hand because a constructor that
        // throws gets no destructor call.
        int error = errno;
        std::free(itsName);
        throw CBadStatV1(error);
    }
}

FSFileInfoV1::~FSFileInfoV1() { std::free(itsName); }

FSDirectoryInfoV1::FSDirectoryInfoV1(const char *path)
    : itsPath(nullptr), itsCount(0), itsTotalSize(0), itsEntries(nullptr) {
    if (!path || !*path) throw CInvalidParameterV1();
    std::size_t pl = std::strlen(path);
    bool slash = path[pl - 1] == '/';
    // Two extra bytes for the slash and the null: "/tmp" gets 6 bytes and becomes "/tmp/".
    itsPath = static_cast<char *>(std::malloc(pl + 2));
    if (!itsPath) throw CNoMemoryV1();
    std::memcpy(itsPath, path, pl);
    if (!slash) itsPath[pl++] = '/';
    itsPath[pl] = '\0';
    try {
        DIR *raw = opendir(path);
        if (!raw) throw CBadOpenDirV1(errno);
        Dir dir(raw);
        int counted = 0;
        while (next_entry(dir.get())) ++counted;
        rewinddir(dir.get());
        // At least one slot is requested, so a null result means lack of memory and not an empty
        // directory.
        itsEntries = static_cast<FSFileInfoV1 **>(
            std::calloc(static_cast<std::size_t>(counted > 0 ? counted : 1), sizeof *itsEntries));
        if (!itsEntries) throw CNoMemoryV1();
        // Entries that came meanwhile are not listed.
        while (itsCount < counted) {
            struct dirent *e = next_entry(dir.get());
            if (!e) break;
            itsEntries[itsCount] = new FSFileInfoV1(itsPath, e->d_name);
            itsTotalSize += itsEntries[itsCount]->getStat().st_size;
            // Raised only after the entry is stored, so release deletes complete entries only. If
            // entries vanished since the count, the loop ends early with a smaller itsCount.
            ++itsCount;
        }
    } catch (const std::bad_alloc &) {
        release();
        throw CNoMemoryV1();
    } catch (...) {
        release();
        throw;
    }
}

FSDirectoryInfoV1::~FSDirectoryInfoV1() { release(); }

void FSDirectoryInfoV1::release() {
    for (int i = 0; i < itsCount; ++i) delete itsEntries[i];
    std::free(itsEntries);
    std::free(itsPath);
    itsEntries = nullptr;
    itsPath = nullptr;
    itsCount = 0;
}

void FSDirectoryInfoV1::MostRecentOrder() {
    std::stable_sort(itsEntries, itsEntries + itsCount, [](FSFileInfoV1 *a, FSFileInfoV1 *b) {
        const timespec &ta = a->getStat().st_mtim, &tb = b->getStat().st_mtim;
        // Newest first, by seconds, then nanoseconds, then name in the locale's order.
        if (ta.tv_sec != tb.tv_sec) return ta.tv_sec > tb.tv_sec;
        if (ta.tv_nsec != tb.tv_nsec) return ta.tv_nsec > tb.tv_nsec;
        return std::strcoll(a->getName(), b->getName()) < 0;
    });
}

void FSDirectoryInfoV1::LexicographicalOrder() {
    std::stable_sort(itsEntries, itsEntries + itsCount, [](FSFileInfoV1 *a, FSFileInfoV1 *b) {
        return std::strcoll(a->getName(), b->getName()) < 0;
    });
}

void FSDirectoryInfoV1::ReverseLexOrder() {
    std::stable_sort(itsEntries, itsEntries + itsCount, [](FSFileInfoV1 *a, FSFileInfoV1 *b) {
        return std::strcoll(a->getName(), b->getName()) > 0;
    });
}

int FSDirectoryInfoV1::FindFileEntry(const char *name) const {
    if (!name) return -1;
    for (int i = 0; i < itsCount; ++i)
        if (std::strcmp(itsEntries[i]->getName(), name) == 0) return i;
    return -1;
}

int FSDirectoryInfoV1::FindFileEntry(const char *base, const char *suffix) const {
    if (!base || !suffix) return -1;
    std::size_t bl = std::strlen(base);
    for (int i = 0; i < itsCount; ++i) {
        const char *name = itsEntries[i]->getName();
        // The suffix includes its dot and is matched from the last dot on: base "a.b" with suffix
        // ".c" finds "a.b.c", but base "a" with ".b.c" does not.
        const char *dot = std::strrchr(name, '.');
        if (!dot) continue;
        if (static_cast<std::size_t>(dot - name) == bl && std::strncmp(name, base, bl) == 0 &&
            std::strcmp(dot, suffix) == 0)
            return i;
    }
    return -1;
}
