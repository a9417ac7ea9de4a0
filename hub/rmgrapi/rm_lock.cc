/*
 * Takes and gives back a process-wide write lock through fcntl. The obtaining call opens the lock
 * file, tries the lock without blocking and pauses between busy tries as the shared policy says.
 * On success the caller's record keeps the descriptor open: such a lock goes when the process
 * closes a descriptor of that file, and that is how release works.
 */
#include "rm_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

void sleep_real(uint32_t us) { usleep(us); }

}  // namespace

rmi_lock_policy_t rmi_lock_policy = {32, 125000, sleep_real};

int rmi_obtain_RM_lock(const rmi_cdb_image_t *image, const cu_cluster_info_t *cluster,
                       rmi_rm_lock_t *lock, rmi_error_ctx_t *ctx) {
    *lock = {0, -1, 0xFFFF};
    char path[4096];
    int n = std::snprintf(path, sizeof path, "/var/pv/%s/lck/mc/RM%s", cluster->cu_cluster_ID,
                          image->rm_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return RMI_INTERNAL(ctx);
    int fd;
    do fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return RMI_SYSCALL(ctx, "open", errno);
    // The mode is the file's whatever the umask.
    (void)fchmod(fd, 0660);
    const uint16_t slot = 0;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = slot * 4;
    fl.l_len = 4;
    // A busy try sleeps and counts, the last one included; an interrupted try is repeated without
    // counting.
    for (uint32_t attempt = 0; attempt < rmi_lock_policy.attempts;) {
        if (fcntl(fd, F_SETLK, &fl) == 0) {
            *lock = {1, fd, slot};
            return 0;
        }
        // Saved at once, since close may change errno.
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EACCES) {
            close(fd);
            return RMI_SYSCALL(ctx, "fnctl", err);
        }
        rmi_lock_policy.sleep_us(rmi_lock_policy.interval_us);
        ++attempt;
    }
    close(fd);
    return RMI_ERROR(ctx, 0, RM_ELOCKED, image->rm_name);
}

void rmi_release_RM_lock(rmi_rm_lock_t *lock) {
    if (!lock->held) return;
    close(lock->fd);
    *lock = {0, -1, 0xFFFF};
}
