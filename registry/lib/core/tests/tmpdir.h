// A private temporary directory for one test, removed with its content.
#ifndef SR_TEST_TMPDIR_H
#define SR_TEST_TMPDIR_H

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace sr_test {

struct TempDir {
    std::string path;
    TempDir() {
        std::string tmpl = std::filesystem::temp_directory_path() / "sr_test.XXXXXX";
        path = mkdtemp(tmpl.data()) ? tmpl : "";
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace sr_test

#endif
