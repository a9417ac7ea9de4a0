// Helpers of the registry core's tests.
#ifndef SR_TEST_H
#define SR_TEST_H

#include <stdlib.h>

#include <filesystem>
#include <functional>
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

}  // namespace sr_test

#endif
