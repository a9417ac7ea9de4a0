// Users made in the sandbox's own /etc for commands run as a user: an
// overlay of /etc whose upper layer is a tmpfs, so nothing reaches the
// machine.
#ifndef PV_SENSORRM_TESTS_SANDBOX_USERS_H
#define PV_SENSORRM_TESTS_SANDBOX_USERS_H

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace sensortest {

class SandboxUsers {
  public:
    // A scratch folder with a home owned by owner, and the overlay with
    // passwd and group lines appended; "HOME" and "SCRATCH" in them stand
    // for the two paths. False when not root in the sandbox.
    bool make(const std::string &tag, uid_t owner, std::string passwd, const std::string &group) {
        namespace fs = std::filesystem;
        if (geteuid() != 0) return false;
        std::string tmpl = (fs::temp_directory_path() / ("pv-" + tag + ".XXXXXX")).string();
        if (mkdtemp(tmpl.data()) == nullptr) return false;
        scratch_ = tmpl;
        std::string layers = scratch_ + "/layers";
        fs::create_directories(layers);
        if (mount("pv-test", layers.c_str(), "tmpfs", 0, nullptr) != 0) return false;
        mountedLayers_ = true;
        fs::create_directories(layers + "/upper");
        fs::create_directories(layers + "/work");
        std::string opts =
            "lowerdir=/etc,upperdir=" + layers + "/upper,workdir=" + layers + "/work";
        home_ = scratch_ + "/home";
        fs::create_directories(home_);
        if (chown(home_.c_str(), owner, owner) != 0) return false;
        chmod(scratch_.c_str(), 0755);
        if (mount("pv-test", "/etc", "overlay", 0, opts.c_str()) != 0) return false;
        overlaid_ = true;
        for (auto [word, path] : {std::pair{"HOME", home_}, std::pair{"SCRATCH", scratch_}})
            for (size_t at; (at = passwd.find(word)) != std::string::npos;)
                passwd.replace(at, std::string(word).size(), path);
        std::ofstream("/etc/passwd", std::ios::app) << passwd;
        std::ofstream("/etc/group", std::ios::app) << group;
        return true;
    }
    void remove() {
        if (overlaid_) umount2("/etc", MNT_DETACH);
        overlaid_ = false;
        if (scratch_.empty()) return;
        if (mountedLayers_) umount2((scratch_ + "/layers").c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(scratch_, ec);
        scratch_.clear();
    }
    const std::string &home() const { return home_; }

  private:
    std::string scratch_, home_;
    bool mountedLayers_ = false, overlaid_ = false;
};

}  // namespace sensortest

#endif
