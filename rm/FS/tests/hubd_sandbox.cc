// ZEL.FSrmd end to end: a stand-alone node with the file system class, an
// 8 MiB ext2 image on a loop device listed in an fstab bound over /etc/fstab
// (in the sandbox's own mount namespace), hubd under the controller
// stand-in starting the manager on the first command, and a client on
// libpv_mc that finds the file system, watches it get mounted and filled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "pv/testing/hub_client.h"
#include "pv/testing/run.h"

namespace {

namespace fs = std::filesystem;
using pv::testing::Attributes;
using pv::testing::HubdManagerTest;

constexpr char kClass[] = "ZEL.FileSystem";
constexpr char kImage[] = "/var/pv/fixture/fs.img";
constexpr char kFstab[] = "/var/pv/fixture/fstab";
constexpr char kMountDir[] = "/var/pv/fixture/mnt";
// OpState is polled every 10 s by the manager's monitor; a change is
// awaited at most three polls.
constexpr int kPollSeconds = 10;

// A loop device over the image that detaches itself once the last user
// lets go: this process holds it open, so a test that ends in any way
// leaves no device behind.
class LoopDevice {
  public:
    ~LoopDevice() {
        if (fd_ >= 0) close(fd_);
    }
    std::string attach(const std::string &image) {
        int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) return std::string("/dev/loop-control: ") + strerror(errno);
        int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
        if (backing < 0) {
            close(control);
            return image + ": " + strerror(errno);
        }
        std::string failed;
        // Another process may take the free device first: try again.
        for (int tries = 0; tries < 20 && fd_ < 0; ++tries) {
            int n = ioctl(control, LOOP_CTL_GET_FREE);
            if (n < 0) {
                failed = std::string("LOOP_CTL_GET_FREE: ") + strerror(errno);
                break;
            }
            path_ = "/dev/loop" + std::to_string(n);
            int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                failed = path_ + ": " + strerror(errno);
                continue;
            }
            loop_config config{};
            config.fd = static_cast<__u32>(backing);
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
                fd_ = fd;
                failed.clear();
            } else {
                failed = path_ + " LOOP_CONFIGURE: " + strerror(errno);
                close(fd);
            }
        }
        close(backing);
        close(control);
        return fd_ >= 0 ? "" : failed;
    }
    const std::string &path() const { return path_; }

  private:
    int fd_ = -1;
    std::string path_;
};

class FileSystemThroughHubd : public HubdManagerTest {
  protected:
    FileSystemThroughHubd() : HubdManagerTest(classes({kClass})) {}
    ~FileSystemThroughHubd() override {
        // Before the loop device goes: a mounted one stays attached.
        umount2(kMountDir, MNT_DETACH);
    }

    // The image, its device and the fstab that lists it, before the manager
    // starts and harvests.
    void install() override {
        fs::create_directories(kMountDir);
        { std::ofstream image(kImage, std::ios::trunc); }
        fs::resize_file(kImage, 8u << 20);
        pv::testing::RunResult r = pv::testing::run(
            {"/bin/sh", "-c", "PATH=$PATH:/usr/sbin:/sbin exec mke2fs -q -F -t ext2 \"$0\"",
             kImage});
        ASSERT_EQ(r.status, 0) << "mke2fs: " << r.out << r.err;
        ASSERT_EQ(loop_.attach(kImage), "");
        std::ofstream(kFstab, std::ios::trunc)
            << "# the test's file systems\n"
            << loop_.path() << " " << kMountDir << " ext2 defaults 0 2\n";
        ASSERT_EQ(mount(kFstab, "/etc/fstab", nullptr, MS_BIND, nullptr), 0)
            << "binding the fstab over /etc/fstab: " << strerror(errno);
    }

    // OpState (and the percentages) once OpState shows want.
    std::string await_op_state(const pv_resource_handle_t &h, int want, Attributes *values) {
        return hub_.await_d(
            h, {"OpState", "PercentTotUsed"},
            [want](const Attributes &a) {
                return a.count("OpState") && a.at("OpState").number == want;
            },
            "OpState " + std::to_string(want), 3 * kPollSeconds * 1000, values);
    }

    LoopDevice loop_;
};

TEST_F(FileSystemThroughHubd, FoundByTheHarvestThenMountedAndFilled) {
    // The first harvest finds the device that the fstab lists; other loop
    // devices of the machine may be there too.
    std::string selection = "Dev == \"" + loop_.path() + "\"";
    std::vector<pv_resource_handle_t> found;
    ASSERT_EQ(hub_.enumerate(kClass, &found, selection.c_str()), "");
    ASSERT_EQ(found.size(), 1u) << selection;
    const pv_resource_handle_t h = found[0];
    EXPECT_EQ(cu_get_resource_class_id_1(&h), 7) << "ZEL.FileSystem's id";
    Attributes pers;
    ASSERT_EQ(hub_.query_p(h, {"Name", "Dev", "Vfs", "Variety", "MountDir", "FsckPass"}, &pers),
              "");
    EXPECT_EQ(pers["Name"].text, kMountDir);
    EXPECT_EQ(pers["Dev"].text, loop_.path());
    EXPECT_EQ(pers["Vfs"].text, "ext2");
    EXPECT_EQ(pers["Variety"].number, 3);
    EXPECT_EQ(pers["MountDir"].text, "") << "not mounted";
    EXPECT_EQ(pers["FsckPass"].number, 2);

    Attributes dyn;
    ASSERT_EQ(await_op_state(h, 2, &dyn), "");
    EXPECT_EQ(dyn["PercentTotUsed"].number, 0) << "unmounted";

    ASSERT_EQ(mount(loop_.path().c_str(), kMountDir, "ext2", 0, nullptr), 0) << strerror(errno);
    ASSERT_EQ(await_op_state(h, 1, &dyn), "");
    double empty = dyn["PercentTotUsed"].number;
    // Half the image in one file.
    {
        std::string data(4u << 20, 'x');
        int fd =
            open((std::string(kMountDir) + "/data").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        EXPECT_EQ(fsync(fd), 0);
        close(fd);
    }
    EXPECT_EQ(hub_.await_d(
                  h, {"PercentTotUsed"},
                  [empty](const Attributes &a) {
                      return a.count("PercentTotUsed") &&
                             a.at("PercentTotUsed").number >= empty + 40;
                  },
                  "PercentTotUsed of at least " + std::to_string(empty + 40),
                  3 * kPollSeconds * 1000, &dyn),
              "");
    EXPECT_LE(dyn["PercentTotUsed"].number, 100);

    // A refresh harvests again: the mount directory is a persistent value.
    ASSERT_EQ(hub_.refresh_config(kClass), "");
    ASSERT_EQ(hub_.query_p(h, {"MountDir", "Permissions"}, &pers), "");
    EXPECT_EQ(pers["MountDir"].text, kMountDir);
    EXPECT_EQ(pers["Permissions"].text, "rw");
}

}  // namespace
