// Trace queries: another program reads the header of a trace file (its
// writer's process, program and platform) through a read-only mapping of the
// first page. They never take the trace lock and never touch the handshake
// words.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "trace_state.h"

namespace pv::tr {
namespace {

constexpr char kTag[4] = {'_', 'T', 'R', '_'};

struct QueryHandle {
    char tag[4];  // kTag while open; blanks once closed
    int fd;       // open only while tr_open_query_1 runs
    std::uint32_t file_size;
    const FileHeader *header;  // the first page, read-only
    const char *header_end;
};

// Destroys a handle: also what a failed or cancelled opening runs.
void cancel_open_query(QueryHandle *h) {
    std::memset(h->tag, ' ', sizeof h->tag);
    if (h->fd >= 0) close(h->fd);
    if (h->header != nullptr)
        munmap(const_cast<FileHeader *>(h->header),
               static_cast<std::size_t>(h->header_end - reinterpret_cast<const char *>(h->header)));
    std::free(h);
}

// Owns a handle under construction: every way out of the opening that does
// not hand it over (errors and thread cancellation alike) destroys it.
class Building {
  public:
    explicit Building(QueryHandle *h) : h_(h) {}
    ~Building() {
        if (h_ != nullptr) cancel_open_query(h_);
    }
    Building(const Building &) = delete;
    Building &operator=(const Building &) = delete;
    QueryHandle *release() {
        QueryHandle *h = h_;
        h_ = nullptr;
        return h;
    }

  private:
    QueryHandle *h_;
};

QueryHandle *valid(tr_query_handle_t handle) {
    auto *h = static_cast<QueryHandle *>(handle);
    if (h == nullptr || std::memcmp(h->tag, kTag, sizeof kTag) != 0) return nullptr;
    return h;
}

int bad_handle() { return set_trace_error(37, 38); }

}  // namespace
}  // namespace pv::tr

using namespace pv::tr;

extern "C" {

int tr_open_query_1(const char *file_name, tr_query_handle_t *handle) {
    if (handle == nullptr) return bad_handle();
    auto *h = static_cast<QueryHandle *>(std::malloc(sizeof(QueryHandle)));
    if (h == nullptr) return set_trace_error(14, 14);
    std::memcpy(h->tag, kTag, sizeof kTag);
    h->fd = -1;
    h->file_size = 0;
    h->header = nullptr;
    h->header_end = nullptr;
    Building building(h);

    if (file_name == nullptr || file_name[0] == '\0') return set_trace_error(17, 17, "");
    // Without O_NONBLOCK, opening a FIFO for reading waits for a writer
    // that may never come; the status test below refuses it instead.
    do {
        h->fd = open(file_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (h->fd < 0 && errno == EINTR);
    if (h->fd < 0) {
        int err = errno;
        if (err == EFAULT || err == EINVAL) return set_trace_error(17, 17, file_name);
        return set_trace_error(18, 18, err);
    }
    struct statfs fs;
    if (fstatfs(h->fd, &fs) == 0 && fs.f_type == 0) return set_trace_error(19, 35);
    struct stat st;
    int rc = fstat(h->fd, &st);
    if (rc != 0) return set_trace_error(19, 19, rc);
    if (!S_ISREG(st.st_mode)) return set_trace_error(20, 20, file_name);
    long page = sysconf(_SC_PAGESIZE);
    if (st.st_size < page) return set_trace_error(36, 37, file_name);
    void *p = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, h->fd, 0);
    if (p == MAP_FAILED) return set_trace_error(21, 21, errno);
    h->header = static_cast<const FileHeader *>(p);
    h->header_end = static_cast<const char *>(p) + page;
    h->file_size = st.st_size > 0xffffffff ? 0xffffffffu : static_cast<std::uint32_t>(st.st_size);
    close(h->fd);
    h->fd = -1;
    *handle = building.release();
    return cu_set_no_error_1();
}

int tr_close_query_1(tr_query_handle_t handle) {
    QueryHandle *h = valid(handle);
    if (h == nullptr) return bad_handle();
    cancel_open_query(h);
    return cu_set_no_error_1();
}

int tr_query_pid_1(tr_query_handle_t handle, int *pid) {
    QueryHandle *h = valid(handle);
    if (h == nullptr || pid == nullptr) return bad_handle();
    *pid = static_cast<int>(load_word(h->header->process_id));
    return cu_set_no_error_1();
}

int tr_query_prog_1(tr_query_handle_t handle, char **program) {
    QueryHandle *h = valid(handle);
    if (h == nullptr || program == nullptr) return bad_handle();
    // A foreign file need not end the name with a NUL: take at most the field.
    const char *name = h->header->program_name;
    std::size_t n = strnlen(name, sizeof h->header->program_name);
    char *copy = static_cast<char *>(std::malloc(n + 1));
    if (copy == nullptr) return set_trace_error(14, 14);
    std::memcpy(copy, name, n);
    copy[n] = '\0';
    *program = copy;
    return cu_set_no_error_1();
}

int tr_query_platform_1(tr_query_handle_t handle, int *platform) {
    QueryHandle *h = valid(handle);
    if (h == nullptr || platform == nullptr) return bad_handle();
    *platform = h->header->platform;
    return cu_set_no_error_1();
}

}  // extern "C"
