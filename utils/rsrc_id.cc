// Unique resource ids, their text form, and the hardware id.
//
// Lock order: UUID_mutex, then the write lock on the id lock file. The file
// lock is an open-file-description lock: it belongs to the descriptor that
// took it, so another thread opening and closing the lock file (the init
// does) cannot drop it the way it would drop a classic per-process lock.
#include <fcntl.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <pv/cu.h>

namespace {

constexpr char lock_path[] = "/var/pv/lck/ids.lock";
constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz~_";
constexpr int id_text_len = 22;
constexpr int max_interfaces = 100;

// Recursive from the start, so a generator called before the init gets the
// same mutex it will use afterwards; the init never re-initialises it while
// another thread may hold it.
pthread_mutex_t UUID_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pv_uint64_t UUID_hwid = 0;  // guarded by UUID_mutex

int set_errno_error(const char *text, int err) {
    return cu_set_error_1(1, nullptr, nullptr, 0, 0, text, err);
}

int open_retry(const char *path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int lock_whole_file(int fd, short type) {
    struct flock lk;
    std::memset(&lk, 0, sizeof lk);
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 0;  // to the end, however long the file grows
    int rc;
    do {
        rc = fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &lk);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// True when the lock path still names the file behind fd. Ids made under
// a lock on a file that is no longer there were not serialised with those
// of a process that opened its replacement.
bool still_the_lock_file(int fd) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(lock_path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

pv_uint64_t now_ns_at_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<pv_uint64_t>(tv.tv_sec) * 1000000000u +
           static_cast<pv_uint64_t>(tv.tv_usec) * 1000u;
}

// Makes the ids; called under both locks. Sleeping under them gives every
// id of the node a later time than the one before it.
void stamp_ids(pv_resource_id_t *ids, pv_uint32_t count) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        struct timespec one_us = {0, 1000};
        while (nanosleep(&one_us, &one_us) < 0 && errno == EINTR) {
        }
        pv_uint64_t t = now_ns_at_us();
        ids[i].id1 = static_cast<pv_uint32_t>(UUID_hwid);
        ids[i].id2 = static_cast<pv_uint32_t>(UUID_hwid >> 32);
        ids[i].id3 = static_cast<pv_uint32_t>(t);
        ids[i].id4 = static_cast<pv_uint32_t>(t >> 32);
    }
}

int char_value(char c) {
    const char *p = c == '\0' ? nullptr : std::strchr(alphabet, c);
    return p == nullptr ? 0 : static_cast<int>(p - alphabet);
}

}  // namespace

extern "C" {

int cu_gen_rsrc_ids_init_1(void) {
    int fd = open_retry(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0700);
    if (fd < 0) {
        return set_errno_error("Error creating the global lock file for UUIDs. errno=%d\n", errno);
    }
    close(fd);

    pv_uint64_t hwid = 0;
    bool have_hwid = cu_get_hwid_1(&hwid) == 0;
    pthread_mutex_lock(&UUID_mutex);
    if (have_hwid) UUID_hwid = hwid;
    pthread_mutex_unlock(&UUID_mutex);

    cu_set_no_error_1();
    return 0;
}

int cu_gen_rsrc_ids_1(pv_resource_id_t *ids, pv_uint32_t count) {
    for (;;) {
        int fd = open_retry(lock_path, O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            return set_errno_error("Error accessing the global lock file for UUIDs. errno=%d\n",
                                   errno);
        }

        int rc = 0;
        bool replaced = false;
        pthread_mutex_lock(&UUID_mutex);
        if (lock_whole_file(fd, F_WRLCK) < 0) {
            rc = set_errno_error("Error acquiring the lock for the UUID lock file. errno=%d\n",
                                 errno);
        } else {
            stamp_ids(ids, count);
            replaced = !still_the_lock_file(fd);
            if (lock_whole_file(fd, F_UNLCK) < 0) {
                rc = set_errno_error("Error releasing the lock for the UUID lock file. errno=%d\n",
                                     errno);
            } else if (!replaced) {
                cu_set_no_error_1();
            }
        }
        pthread_mutex_unlock(&UUID_mutex);
        close(fd);
        if (rc != 0 || !replaced) return rc;
        // Someone replaced the lock file while these ids were made: a process
        // that opened the new one did not wait for us and may have made the
        // same times. Make them again under the file that is there now.
    }
}

void cu_rsrc_id_to_string_1(pv_resource_id_t id, pv_char_t *text) {
    pv_uint64_t hw = (static_cast<pv_uint64_t>(id.id2) << 32) | id.id1;
    pv_uint64_t t = (static_cast<pv_uint64_t>(id.id4) << 32) | id.id3;
    text[0] = alphabet[hw >> 62];
    for (int i = 1; i <= 10; ++i) text[i] = alphabet[(hw >> (56 - 6 * (i - 1))) & 63];
    text[11] = alphabet[((hw & 3) << 4) | (t >> 60)];
    for (int i = 12; i <= 21; ++i) text[i] = alphabet[(t >> (54 - 6 * (i - 12))) & 63];
    text[id_text_len] = '\0';
}

void cu_rsrc_id_from_string_1(pv_resource_id_t *id, const pv_char_t *text) {
    int v[id_text_len] = {};
    // A shorter text ends at its NUL; what is missing counts 0.
    for (int i = 0; text != nullptr && i < id_text_len && text[i] != '\0'; ++i) {
        v[i] = char_value(text[i]);
    }
    pv_uint64_t hw = static_cast<pv_uint64_t>(v[0] & 3) << 62;
    for (int i = 1; i <= 10; ++i) hw |= static_cast<pv_uint64_t>(v[i]) << (56 - 6 * (i - 1));
    hw |= static_cast<pv_uint64_t>(v[11] >> 4);
    pv_uint64_t t = static_cast<pv_uint64_t>(v[11] & 15) << 60;
    for (int i = 12; i <= 21; ++i) t |= static_cast<pv_uint64_t>(v[i]) << (54 - 6 * (i - 12));
    id->id1 = static_cast<pv_uint32_t>(hw);
    id->id2 = static_cast<pv_uint32_t>(hw >> 32);
    id->id3 = static_cast<pv_uint32_t>(t);
    id->id4 = static_cast<pv_uint32_t>(t >> 32);
}

int cu_get_hwid_1(pv_uint64_t *hwid) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return set_errno_error("Error creating a socket.. errno=%d\n", errno);

    // This machine's own ifreq size: the listing is an array of them.
    struct ifreq reqs[max_interfaces];
    struct ifconf ifc;
    std::memset(&ifc, 0, sizeof ifc);
    ifc.ifc_len = sizeof reqs;
    ifc.ifc_req = reqs;
    pv_uint64_t result = 0;
    if (ioctl(s, SIOCGIFCONF, &ifc) == 0) {
        int n = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
        for (int i = 0; i < n && result == 0; ++i) {
            struct ifreq q;
            std::memset(&q, 0, sizeof q);
            std::memcpy(q.ifr_name, reqs[i].ifr_name, IFNAMSIZ);
            q.ifr_name[IFNAMSIZ - 1] = '\0';
            if (ioctl(s, SIOCGIFHWADDR, &q) != 0) continue;
            for (int b = 0; b < 6; ++b) {
                result = (result << 8) | static_cast<unsigned char>(q.ifr_hwaddr.sa_data[b]);
            }
        }
    }
    close(s);
    *hwid = result;
    cu_set_no_error_1();
    return 0;
}

}  // extern "C"
