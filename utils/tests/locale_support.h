// Test support for locales and catalogs: the machines have only the C
// locales, so a test that needs another one generates it with localedef into
// a private directory and points LOCPATH there; catalogs are built with
// gencat in a fresh directory.
#ifndef PV_UTILS_TESTS_LOCALE_SUPPORT_H
#define PV_UTILS_TESTS_LOCALE_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pv::cu::test {

namespace fs = std::filesystem;

// A directory removed with everything in it when the object goes.
class ScratchDir {
  public:
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "pv-cu-test.XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~ScratchDir() { remove(); }
    // For a child that ends with _Exit, which runs no destructor.
    void remove() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
        path_.clear();
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

inline bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

// Makes the locale source.charmap available (e.g. "de_DE", "ISO-8859-1")
// and points LOCPATH at it; its name for setlocale, or "" when it could not
// be built. Locales are kept in the build tree, so that each test process
// need not build them again.
inline std::string generated_locale(const std::string &source, const std::string &charmap) {
#ifdef PV_TEST_LOCALE_DIR
    fs::path dir = PV_TEST_LOCALE_DIR;
#else
    static ScratchDir own;
    fs::path dir = own.path();
#endif
    std::string name = source + "." + charmap;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::exists(dir / name / "LC_CTYPE")) {
        // Built aside and renamed, so that parallel test processes never see
        // half a locale.
        fs::path part = dir / (name + ".part." + std::to_string(getpid()));
        fs::remove_all(part, ec);
        if (!run("localedef -c -i " + source + " -f " + charmap + " " + part.string() +
                 " >/dev/null 2>&1") ||
            !fs::exists(part / "LC_CTYPE")) {
            fs::remove_all(part, ec);
            return "";
        }
        fs::rename(part, dir / name, ec);
        if (ec) fs::remove_all(part, ec);  // another process was first
    }
    setenv("LOCPATH", dir.c_str(), 1);
    return name;
}

// Restores the process's locale when the test ends.
class LocaleGuard {
  public:
    LocaleGuard() : saved_(std::setlocale(LC_ALL, nullptr)) {}
    ~LocaleGuard() { std::setlocale(LC_ALL, saved_.c_str()); }

  private:
    std::string saved_;
};

// Restores (or removes) an environment variable when the test ends.
class EnvGuard {
  public:
    explicit EnvGuard(const char *name) : name_(name) {
        const char *v = std::getenv(name);
        had_ = v != nullptr;
        if (had_) value_ = v;
    }
    ~EnvGuard() {
        if (had_)
            setenv(name_.c_str(), value_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    std::string name_, value_;
    bool had_ = false;
};

// Builds dir/name from message-file text with gencat; false on failure.
inline bool make_catalog(const std::string &dir, const std::string &name,
                         const std::string &source) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string msg = dir + "/" + name + ".msg";
    std::ofstream(msg) << source;
    bool ok = run("gencat -o " + dir + "/" + name + " " + msg);
    fs::remove(msg, ec);
    return ok;
}

}  // namespace pv::cu::test

#endif
