// The controller's own records, shared by libdov, dovmstr, dovctl and the
// tests: the 118-byte header of every request and reply, the request, the
// reply record and the status entry, and the paths under /var/dov.
//
// header: magic "DOVH" | u32 seq | s16 kind | s16 0 | s32 pid |
//         char[32] subsystem | char[70] reply socket path        (118 bytes)
//
// kind, in what dovctl sends the master: one of DovCmd; in replies: the
// continuation (0 final, 1 informational, 2 status entries).
#ifndef DOV_PROTO_H
#define DOV_PROTO_H

#include <dov.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace dov {

inline constexpr char kMagic[4] = {'D', 'O', 'V', 'H'};
inline constexpr const char *kStateDir = "/var/dov";
inline constexpr const char *kMasterPath = "/var/dov/master";
inline constexpr const char *kSubsysDir = "/var/dov/subsys";
inline constexpr const char *kLogDir = "/var/dov/log";
inline constexpr int kNameMax = 29;  // a subsystem name fits the 30-byte object name
// The return code of a start whose program could not be run; dovctl exits
// with it, as a shell does for a command it cannot run.
inline constexpr int16_t kRcCannotRun = 127;

enum DovCmd : int16_t {
    kCmdRequest = 1,   // pass the request to the subsystem
    kCmdStart = 2,     // start the subsystem
    kCmdShort = 3,     // short status, answered as a status report
    kCmdShutdown = 4,  // stop every subsystem and the master
    kCmdStat = 5,      // short status for dovstat: one reply of header and entries
};

struct __attribute__((packed)) Header {
    char magic[4];
    uint32_t seq;
    int16_t kind;
    int16_t reserved;
    int32_t pid;
    char subsys[32];
    char reply[70];
};
static_assert(sizeof(Header) == DOV_HEADER_SIZE);
static_assert(offsetof(Header, subsys) == 16 && offsetof(Header, reply) == 48);

struct __attribute__((packed)) Request {
    Header hdr;
    int16_t objtype;
    int16_t action;
    int16_t p1;
    int16_t p2;
    char objname[30];
    char data[DOV_MAX_DATA];
};
static_assert(offsetof(Request, data) == DOV_REQUEST_SIZE);
static_assert(sizeof(Request) == 1996);

struct __attribute__((packed)) Reply {
    Header hdr;
    int16_t rc;
    int16_t objtype;
    char objtext[65];
    char objname[30];
    char message[256];
    char filler;
};
static_assert(sizeof(Reply) == DOV_REPLY_SIZE);
static_assert(offsetof(Reply, message) == 217);

struct __attribute__((packed)) Entry {
    int16_t w1;
    int16_t w2;
    char text[65];
    char label[30];
    char filler;
};
static_assert(sizeof(Entry) == DOV_ENTRY_SIZE);

struct __attribute__((packed)) StatusReply {
    Header hdr;
    Entry entries[DOV_MAX_ENTRIES];
};
static_assert(sizeof(StatusReply) == 8118);

// Size of a reply record whose message is len characters long.
inline int reply_size(size_t len) { return static_cast<int>(DOV_REPLY_SIZE - 256 + len + 1); }

// Copies text into a fixed field, cut and NUL-terminated.
void set_field(char *field, size_t size, const std::string &text);
// The text of a fixed field that need not be terminated.
std::string field(const char *field, size_t size);

// Fills a sockaddr_un; false when the path does not fit.
bool make_addr(const std::string &path, sockaddr_un *addr, socklen_t *len);

// A datagram socket bound at path (0600, replacing a stale one), or -1.
int bind_dgram(const std::string &path);

// Waits up to timeout_ms for a datagram on fd; the bytes read, or -1 on
// time-out or error (errno tells).
ssize_t recv_timed(int fd, void *buf, size_t size, int timeout_ms);

}  // namespace dov

#endif
