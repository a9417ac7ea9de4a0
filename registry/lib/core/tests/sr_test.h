// Helpers of the registry core's tests.
#ifndef SR_TEST_H
#define SR_TEST_H

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <pv/SRResource.h>

namespace sr_test {

// A private temporary directory for one test, removed with its content.
struct TempDir {
    std::string path;
    TempDir() {
        std::string tmpl = std::filesystem::temp_directory_path() / "sr_test.XXXXXX";
        path = mkdtemp(tmpl.data()) ? tmpl : "";
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// The code of the SRException that f throws, or -12345 when it throws none.
inline int thrown(const std::function<void()> &f) {
    try {
        f();
    } catch (const SRException &e) {
        return e.code;
    }
    return -12345;
}

// Whether some process waits in /proc/locks for a lock on the file's inode.
inline bool someoneWaitsFor(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    std::string line;
    const std::string inode = ":" + std::to_string(st.st_ino);
    while (std::getline(locks, line)) {
        if (line.find("->") == std::string::npos) continue;
        std::istringstream words(line);
        std::string w;
        while (words >> w)
            if (w.size() > inode.size() &&
                w.compare(w.size() - inode.size(), inode.size(), inode) == 0)
                return true;
    }
    return false;
}

// A fault hook that ends the process at the at-th file step, counting the
// steps seen.
struct CrashPoint {
    long at = -1;
    long seen = 0;
    static int Hook(void *arg, int, const char *) {
        CrashPoint *c = static_cast<CrashPoint *>(arg);
        if (c->seen++ == c->at) _exit(0);
        return 0;
    }
};

}  // namespace sr_test

#endif
