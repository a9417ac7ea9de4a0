// ffdc_clear: removes error stack files and detail-file copies of this node:
// named files, the stack files that hold given identifiers, and files older
// than a number of days; other options name files to keep. Nothing is
// removed when a file is both to be kept and to be removed.
//
// Every name is taken inside its directory and removed relative to a
// descriptor of that directory, without following symbolic links on the
// way, so that nothing outside the two directories is ever removed; this
// command runs as root in directories that every user writes to.
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <pv/ffdc_eid.h>
#include <pv/ffdc_msgtbl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "stack_report.h"

using namespace pv::ffdc;

namespace {

enum {
    kDone = 0,
    kHelp = 2,
    kNoOption = 10,
    kNotNumeric = 11,
    kUnknownOption = 12,
    kNoMemory = 18,
    kBadDirectory = 19,
    kTwice = 26,
    kConflict = 28,
    kUnexpected = 99,
};

enum {
    kMsgUsage = 1,
    kMsgDescription = 2,
    kMsgNoOption = 3,
    kMsgUnknown = 4,
    kMsgTwice = 5,
    kMsgNotNumeric = 6,
    kMsgConflict = 7,
    kMsgFailure = 8,
    kMsgBadDirectory = 9,
};

constexpr long long kSecondsPerDay = 86400;

const cmd::Messages &msgs() {
    static const cmd::Messages m(11, fc_mesgtbl_ffdc_clear, fc_mesgtbl_ffdc_clear_count);
    return m;
}

// A set of full path names, each made of its directory, "/" and a
// normalised name inside it.
using PathSet = std::set<std::string>;

// The name given for a file of dir, as a path relative to dir: a name
// whose directory part is dir stands for the rest of it, any other name is
// taken inside dir as given. Empty and "." components go, so "a" and "./a"
// are one entry; a ".." component, or nothing left, gives false.
bool name_inside(const std::string &dir, const std::string &given, std::string *rel) {
    std::vector<char> copy(given.begin(), given.end());
    copy.push_back('\0');
    std::string part = given;
    if (dirname(copy.data()) == dir) part = given.substr(dir.size() + 1);
    rel->clear();
    size_t from = 0;
    while (from <= part.size()) {
        size_t slash = part.find('/', from);
        if (slash == std::string::npos) slash = part.size();
        std::string c = part.substr(from, slash - from);
        from = slash + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") return false;
        if (!rel->empty()) *rel += '/';
        *rel += c;
    }
    return !rel->empty();
}

// fc_store_file_name: stores the files of a list in set.
void store_names(const cmd::Debug &d, const std::string &dir, const std::string &list,
                 PathSet *set) {
    for (const std::string &name : cmd::split_list(list)) {
        std::string rel;
        if (!name_inside(dir, name, &rel)) {
            cmd::debug(d, "fc_store_file_name", "%s is not a name inside %s: skipped", name.c_str(),
                       dir.c_str());
            continue;
        }
        std::string path = dir + "/" + rel;
        if (path.size() >= FC_PATH_MAX) continue;  // no file has such a name
        set->insert(path);
    }
}

// fc_store_fid_file: stores the stack files that hold the identifiers of a
// list; identifiers that resolve to no file of this node are skipped. -1
// when the decoder refused its arguments.
int store_fids(const cmd::Debug &d, const std::string &list, PathSet *set) {
    for (const std::string &fid : cmd::split_list(list)) {
        if (fid.size() != FC_EID_LEN) continue;
        char names[4][FC_STACK_NAME_SLOT] = {};
        int local = 0, version = 0, location = 0, ipv6 = 0, facility = 0, priority = 0;
        pv_uint32_t templ = 0, stamp[2] = {0, 0};
        unsigned char addr[16];
        int rc = fc_decode_eid_2(d.active, d.file, fid.c_str(), &local, &version, &location,
                                 names[0], 4, &templ, stamp, addr, &ipv6, &facility, &priority);
        if (rc != FFDC_SUCCESS) {
            bool skipped = rc == FFDC_UNSUPPORTED || rc == FFDC_INV_FID ||
                           rc == FFDC_FILE_MISSING || rc == FFDC_FAILURE || rc == FFDC_INV_PARAM3 ||
                           rc == FFDC_INV_PARAM4;
            cmd::debug(d, "fc_store_fid_file", "%s not decoded, code %d", fid.c_str(), rc);
            if (skipped) continue;
            return -1;
        }
        if (location != FC_LOC_STACK || !local) {
            cmd::debug(d, "fc_store_fid_file", "%s names no stack file of this node: skipped",
                       fid.c_str());
            continue;
        }
        int count = 0;
        while (count < 4 && names[count][0] != '\0') ++count;
        char path[FC_PATH_MAX];
        rc = fc_scan_files_for_fid(fid.c_str(), names[0], count, nullptr, path);
        if (rc != FFDC_SUCCESS) {
            cmd::debug(d, "fc_store_fid_file", "no stack file holds %s, code %d", fid.c_str(), rc);
            continue;
        }
        set->insert(path);
    }
    return 0;
}

// Removes rel inside the directory of dirfd; every directory on the way is
// opened without following a symbolic link. Failures are left alone.
void remove_inside(int dirfd, const std::string &rel) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (from <= rel.size()) {
        size_t slash = rel.find('/', from);
        if (slash == std::string::npos) slash = rel.size();
        parts.push_back(rel.substr(from, slash - from));
        from = slash + 1;
    }
    int fd = dirfd;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd != dirfd) close(fd);
        if (next < 0) return;
        fd = next;
    }
    unlinkat(fd, parts.back().c_str(), 0);
    if (fd != dirfd) close(fd);
}

// The regular files of a directory last modified before cutoff.
std::vector<std::string> old_files(int dirfd, time_t cutoff) {
    std::vector<std::string> names;
    int fd = dup(dirfd);
    if (fd < 0) return names;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return names;
    }
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_mtime < cutoff) names.emplace_back(e->d_name);
    }
    closedir(dir);
    return names;
}

struct Lists {
    std::string remove_dumps, keep_dumps, remove_fids, keep_fids, remove_stacks, keep_stacks;
    bool has[128] = {};
    bool aged = false;
    unsigned long long days = 0;
};

}  // namespace

int main(int argc, char **argv) {
    const cmd::Debug &d = cmd::debug_state();
    if (argc < 2) {
        msgs().print(stderr, kMsgNoOption);
        msgs().print(stdout, kMsgUsage);
        return kNoOption;
    }
    Lists l;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "d:D:f:F:hs:S:t:")) != -1) {
        if (c == '?') {
            msgs().print(stderr, kMsgUnknown, {cmd::chr(static_cast<char>(optopt))});
            msgs().print(stdout, kMsgUsage);
            return kUnknownOption;
        }
        if (c == 'h') {
            msgs().print(stdout, kMsgUsage);
            msgs().print(stdout, kMsgDescription);
            return kHelp;
        }
        if (l.has[c]) {
            msgs().print(stderr, kMsgTwice, {cmd::chr(static_cast<char>(c))});
            msgs().print(stdout, kMsgUsage);
            return kTwice;
        }
        l.has[c] = true;
        switch (c) {
            case 'd':
                l.remove_dumps = optarg;
                break;
            case 'D':
                l.keep_dumps = optarg;
                break;
            case 'f':
                l.remove_fids = optarg;
                break;
            case 'F':
                l.keep_fids = optarg;
                break;
            case 's':
                l.remove_stacks = optarg;
                break;
            case 'S':
                l.keep_stacks = optarg;
                break;
            case 't': {
                if (!cmd::all_digits(optarg)) {
                    msgs().print(stderr, kMsgNotNumeric, {cmd::chr('t')});
                    msgs().print(stdout, kMsgUsage);
                    return kNotNumeric;
                }
                errno = 0;
                l.days = strtoull(optarg, nullptr, 10);
                if (errno != 0) l.days = ULLONG_MAX;
                l.aged = true;
                break;
            }
        }
    }

    const char *const dirs[] = {FC_STACKS_DIR, FC_DUMPS_DIR};
    int dirfd[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        int rc = fc_test_for_dir(d.active, d.file, dirs[i]);
        if (rc == FFDC_FAILURE || rc == FFDC_INV_PARAM1) {
            msgs().print(stderr, kMsgFailure, {cmd::str("fc_test_for_dir"), cmd::num(rc)});
            return kUnexpected;
        }
        if (rc == FFDC_SUCCESS) dirfd[i] = open(dirs[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirfd[i] < 0) {
            msgs().print(stderr, kMsgBadDirectory, {cmd::str(dirs[i])});
            return kBadDirectory;
        }
    }

    PathSet keep, remove;
    try {
        store_names(d, FC_DUMPS_DIR, l.keep_dumps, &keep);
        store_names(d, FC_STACKS_DIR, l.keep_stacks, &keep);
        int rc = store_fids(d, l.keep_fids, &keep);
        if (rc == 0) {
            store_names(d, FC_DUMPS_DIR, l.remove_dumps, &remove);
            store_names(d, FC_STACKS_DIR, l.remove_stacks, &remove);
            rc = store_fids(d, l.remove_fids, &remove);
        }
        if (rc != 0) {
            msgs().print(stderr, kMsgFailure, {cmd::str("fc_store_fid_file"), cmd::num(rc)});
            return kUnexpected;
        }
    } catch (const std::bad_alloc &) {
        // Sets built only in part would remove too much or keep too little.
        msgs().print(stderr, kMsgFailure,
                     {cmd::str("fc_store_file_name"), cmd::num(FFDC_NO_MEMORY)});
        return kNoMemory;
    }

    // fc_conflict_check
    for (const std::string &path : keep) {
        if (remove.count(path) != 0) {
            msgs().print(stderr, kMsgConflict);
            return kConflict;
        }
    }

    for (const std::string &path : remove) {
        for (int i = 0; i < 2; ++i) {
            size_t n = strlen(dirs[i]);
            if (path.compare(0, n, dirs[i]) == 0 && path[n] == '/') {
                remove_inside(dirfd[i], path.substr(n + 1));
                break;
            }
        }
    }

    if (l.aged) {
        time_t now = time(nullptr);
        unsigned long long max_days = static_cast<unsigned long long>(now) / kSecondsPerDay;
        // More days than have passed since the epoch: no file is that old.
        if (l.days <= max_days) {
            time_t cutoff = now - static_cast<time_t>(l.days) * kSecondsPerDay;
            for (int i = 0; i < 2; ++i)
                for (const std::string &name : old_files(dirfd[i], cutoff))
                    if (keep.count(std::string(dirs[i]) + "/" + name) == 0)
                        unlinkat(dirfd[i], name.c_str(), 0);
        }
    }
    for (int fd : dirfd) close(fd);
    return kDone;
}
