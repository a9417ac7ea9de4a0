// File calls of the registry core, each passing the thread's fault hook
// first (see <pv/SRio.h>). Each returns what the system call returns and
// leaves errno as it does.
#ifndef PV_SR_IO_H
#define PV_SR_IO_H

#include <sys/types.h>

#include <cstddef>

namespace sr_io {

int open(const char *path, int flags, mode_t mode = 0);
// Writes all n bytes unless the system refuses; a short count stays short.
ssize_t write(int fd, const void *buf, size_t n, const char *path);
int fdatasync(int fd, const char *path);
int msync(void *addr, size_t len, const char *path);
int ftruncate(int fd, off_t len, const char *path);
int rename(const char *from, const char *to);
// One data sync of several issued together: fd's data (fdatasync), or
// when addr is set the mapped range (msync). result and error as the
// single call leaves them.
struct SyncJob {
    int fd = -1;
    void *addr = nullptr;
    size_t length = 0;
    const char *path = nullptr;
    int result = 0;
    int error = 0;
};
// Runs the syncs of independent files together: the writes of all of
// them are started first, then each file is synced, so their writes
// overlap. The fault hook is asked for each.
void syncAll(SyncJob *jobs, size_t n);
// flock, waiting through signals.
int flock(int fd, int op, const char *path);
// Syncs the directory that holds path, so a newly created entry lasts.
int syncParent(const char *path);

// The registry's code for a failed open: SR_NO_PERMISSION when access was
// denied, else SR_FILE_OPEN_ERROR.
int openCode(int error);

}  // namespace sr_io

#endif
