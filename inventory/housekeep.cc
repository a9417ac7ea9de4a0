// Program entry, the lock and the start-up housekeeping.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "korv.h"

static void sleep_default(unsigned s) { sleep(s); }
void (*korv_sleep)(unsigned) = sleep_default;

namespace {

// Parents come before children because mkdir() makes one level at a time: /var/adm/korvscan/ has
// to stand before the cache directory in it. The loop in fs_sanity_check() stops at "END", so that
// entry stays last.
const char *const dirnam[] = {"/etc/korvscan/", "/var/adm/korvscan/", kCacheDir, "END"};

// The lock lives outside the wiped work directory, in a root-only place,
// so that a start never deletes the lock another process holds.
int open_lock(const char *path) {
    return open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool is_dir(const char *path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Empties the directory open on dfd, following no link.
void clear_at(int dfd, const std::string &shown) {
    // fdopendir() takes dfd over and closedir() closes it at the end; dfd is closed by hand only
    // when fdopendir() fails.
    DIR *d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return;
    }
    // The names are gathered before anything is removed, because what readdir() returns for
    // entries deleted during a scan is unspecified.
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    for (const std::string &n : names) {
        // O_DIRECTORY with O_NOFOLLOW makes this open fail for plain files and for links, so the
        // branch below unlinks a link itself and leaves its target alone.
        int sub = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            clear_at(sub, shown + n + "/");
            if (unlinkat(dirfd(d), n.c_str(), AT_REMOVEDIR) == 0) continue;
        } else if (unlinkat(dirfd(d), n.c_str(), 0) == 0) {
            continue;
        }
        error_log("REMOVE_REMOVE_DIR");
    }
    closedir(d);
}

// The character after the root must be a slash or the end of the path: "/tmp/korvscan/a" passes,
// "/tmp/korvscanner" does not.
bool below_root(const std::string &p) {
    for (const char *root : {"/tmp/korvscan", kCacheDir}) {
        size_t n = strlen(root);
        if (p.compare(0, n, root) == 0 && (p.size() == n || p[n] == '/')) return true;
    }
    return false;
}

void write_new_file(const char *path, const char *content, size_t len) {
    // O_EXCL refuses a path that already exists, and fchmod() gives mode 0644 whatever the umask.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 || fchmod(fd, 0644) != 0 || write(fd, content, len) != static_cast<ssize_t>(len))
        error_log("FCREAT_SANITY_CHECK");
    if (fd >= 0) close(fd);
}

}  // namespace

// Returns the descriptor that holds the lock, which the caller hands to do_unlock(), or -1. A
// one-second sleep follows each busy try, the last one too, so 5 tries give up after about 5
// seconds.
int do_lock(const char *path, int tries) {
    int fd = open_lock(path);
    if (fd < 0) return -1;
    for (int i = 0; i < tries; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        korv_sleep(1);
    }
    close(fd);
    return -1;
}

int do_unlock(int fd) {
    int r = flock(fd, LOCK_UN);
    close(fd);
    return r;
}

void remove_dir(const char *path) {
    // lstat() on a name ending in a slash would follow a link. Cut from "/tmp/korvscan/" to
    // "/tmp/korvscan", the name leads to the link itself.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (!below_root(p)) return;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) clear_at(fd, p + "/");
        if (rmdir(p.c_str()) != 0) error_log("REMOVE_REMOVE_DIR");
    } else if (unlink(p.c_str()) != 0) {
        error_log("REMOVE_REMOVE_DIR");
    }
}

void fs_sanity_check() {
    error_log("IN_FS_SANITY_CHECK");
    // Whatever stands at the work directory, a link or a directory someone
    // else made, goes; a fresh root-only directory takes its place.
    remove_dir(kWorkDir);
    struct stat st;
    if (mkdir("/tmp/korvscan", 0700) != 0 || chmod("/tmp/korvscan", 0700) != 0 ||
        lstat("/tmp/korvscan", &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
        error_log("MKDIR_SANITY_CHECK");

    // Only a missing file is created; one that stands but cannot be read sets another errno and is
    // left as it is.
    if (access(kPamFile, R_OK) != 0 && errno == ENOENT) {
        error_log(korv_fmt("File %s does not exist. Trying to create one ...", kPamFile).c_str());
        static const char pam[] =
            "\nauth      required       pam_unix.so\n"
            "account   required       pam_unix.so\n";
        write_new_file(kPamFile, pam, sizeof pam - 1);
    }
    if (access(kLogrotateFile, R_OK) != 0 && errno == ENOENT) {
        error_log(
            korv_fmt("File %s does not exist. Trying to create one.", kLogrotateFile).c_str());
        static const char rot[] = "\n/var/log/korvscan {\n}\n";
        write_new_file(kLogrotateFile, rot, sizeof rot - 1);
    }
    for (int i = 0; strcmp(dirnam[i], "END") != 0; ++i) {
        if (is_dir(dirnam[i])) continue;
        error_log(
            korv_fmt("Directory %s does not exist. Trying to create one ...", dirnam[i]).c_str());
        // chmod() puts back the bits that the umask took away in mkdir().
        if (mkdir(dirnam[i], 0755) != 0 || chmod(dirnam[i], 0755) != 0)
            error_log("MKDIR_SANITY_CHECK");
    }
}

int korv_command(int argc, char **argv);

int korv_main(int argc, char **argv) {
    const char *base = argc > 0 && argv[0] ? argv[0] : "";
    if (const char *s = strrchr(base, '/')) base = s + 1;
    if (geteuid() != 0) {
        fputs("You must be root to run korvscan!\n", stdout);
        fflush(stdout);
        korv_exit(31);
    }
    // Named before the housekeeping so that its lines carry the program name.
    snprintf(prog_name, sizeof prog_name, "%s", base);
    // This is level 10, so rows of a higher level, such as DEFAULT with 25, are not logged. As
    // mode is still 0, housekeeping lines go to the log file and not to the terminal.
    verbosity = get_verbosity("ERROR");
    DEBUG = 0;
    error_log("IN_MAIN");
    int lk = do_lock(kLockFile, 5);
    if (lk < 0) error_log("DO_LOCK_MAIN");
    fs_sanity_check();
    if (do_unlock(lk) != 0) error_log("DO_UNLOCK_MAIN");
    // The test uses base because prog_name keeps at most 15 characters. korvscan_daemon() does not
    // return, so what follows serves the command only.
    if (strcmp(base, "korvscand") == 0) {
        mode = 3;
        korvscan_daemon(argc, argv);
    }
    mode = 2;
    if (strcmp(base, "korvscan") == 0) return korv_command(argc, argv);
    error_log("WRONG_NAME");
    return 2;
}
