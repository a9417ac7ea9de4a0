// The system calls behind the host metrics. The library reaches the files it
// reads, sysinfo and the clock only through the one mti_system in use, so
// tests, the fuzz target and the benchmark can serve fixed files and set the
// time without touching the real /proc.
#ifndef PV_HOSTRM_METRICS_SYS_H
#define PV_HOSTRM_METRICS_SYS_H

#include <sys/sysinfo.h>
#include <sys/types.h>

#include <cstdint>

class mti_system {
  public:
    virtual ~mti_system() = default;
    // Opens a file read-only: a descriptor, or -1 with errno set.
    virtual int open_read(const char *path);
    virtual ssize_t read(int fd, void *buf, size_t len);
    // Back to the start of the file: 0 or -1.
    virtual int rewind(int fd);
    virtual int close(int fd);
    virtual int sysinfo(struct sysinfo *info);
    // Monotonic time in microseconds.
    virtual int64_t monotonic_us();
};

mti_system *mti_sys();
// Puts another system in place (null: the real one). Meant for start-up,
// before any thread uses the library.
void mti_set_sys(mti_system *sys);

// Whole-file helpers over mti_sys(), each retrying while interrupted.
// Reads from the descriptor until the end of the file, appending to buf
// (grown as needed); 0 or -1.
struct mti_buffer_t;
int mti_read_all(int fd, mti_buffer_t *buf);
ssize_t mti_read_retry(int fd, void *buf, size_t len);
int mti_open_retry(const char *path);

// A growable byte buffer for file copies; starts at `initial` bytes and
// doubles whenever a read fills it.
struct mti_buffer_t {
    char *data = nullptr;
    size_t size = 0;  // allocated
    size_t used = 0;  // bytes of the copy
    size_t initial = 1024;
    ~mti_buffer_t();
    void release();
};

#endif
