// The unix mechanism module: what its sources share.
//
// A local peer is known by the kernel: its uid comes from SO_PEERCRED and
// its bound socket file must be a socket owned by that uid. A TCP peer is
// vouched for by the authentication daemons of both hosts, reached through
// one exchange (casd_exchange) of a request record for a reply record.
//
// Mechanism token: 0x20 | flags | body
//   flags: 0x04 mutual, 0x08 UNIX-domain body, 0x10 TCP body (one of them)
//   body:  client UNIX: bound path and NUL; client TCP: credentials and 0;
//          server UNIX reply: 0; server TCP reply: credentials and 0
// Client identity: 0x01 | uid (host order, 4 bytes) | name and NUL
//
// Locks: only the group database scan takes one (group_lock).
#ifndef PV_UNIX_MPM_H
#define PV_UNIX_MPM_H

#include <pv/cu.h>
#include <pv/sec.h>
#include <pv/sec_mpm.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pv::unixmpm {

inline constexpr std::uint32_t kSvcMagic = 0x766f7074;  // "vopt"
inline constexpr std::uint32_t kCtxMagic = 0x6b656d75;  // "kemu"
// A context whose completion failed: its contents are gone, the library
// still holds the handle and ends it later.
inline constexpr std::uint32_t kCtxReleased = 0x64656164;

// Service token states.
inline constexpr std::uint32_t kSvcStarted = 0x1;
inline constexpr std::uint32_t kSvcCreds = 0x4;
// Context token states.
inline constexpr std::uint32_t kCtxCreated = 0x1;
inline constexpr std::uint32_t kCtxUnix = 0x2;
inline constexpr std::uint32_t kCtxInet = 0x4;
inline constexpr std::uint32_t kCtxEstablished = 0x8;
inline constexpr std::uint32_t kCtxMutual = 0x10;  // the server's reply is awaited

// Socket information type flags of the security library.
inline constexpr std::uint32_t kSockUnix = 0x1000000;
inline constexpr std::uint32_t kSockInet = 0x2000000;
inline constexpr std::uint32_t kSockNoBind = 0x10000000;

// Mechanism token.
inline constexpr std::uint8_t kTokHead = 0x20;
inline constexpr std::uint8_t kTokMutual = 0x04;
inline constexpr std::uint8_t kTokUnix = 0x08;  // MPM_F_UNIX_UDS_DATA
inline constexpr std::uint8_t kTokInet = 0x10;  // MPM_F_UNIX_INET_DATA

inline constexpr std::size_t kMaxPath = 104;
inline constexpr std::size_t kMaxUser = 31;
inline constexpr std::size_t kMaxHost = 255;

// Major statuses.
enum : std::uint32_t {
    kOk = 0,
    kContinue = 1,
    kUnauth = 2,
    kArgs = 4,
    kToken = 5,
    kMemory = 6,
    kBadBuffer = 7,
    kSocket = 10,
    kUdsAuth = 12,
    kCreds = 13,
    kUserInfo = 15,
    kHostTrust = 16,  // the daemon does not trust the client's host
    kNoCreds = 23,
    kMismatch = 31,
    kNoHost = 32,
};

// Message numbers of pvsec_unixmpm.cat, set 1.
enum : int {
    kMsgArgs = 2,
    kMsgToken = 3,
    kMsgMemory = 4,
    kMsgBadBuffer = 5,
    kMsgSocket = 6,
    kMsgSocketErrno = 7,
    kMsgAuth = 8,
    kMsgCreds = 9,
    kMsgUserInfo = 10,
    kMsgNoHost = 11,
    kMsgBadCreds = 12,
    kMsgMismatch = 13,
};

// Sets the thread's current error from the catalog and returns status.
std::uint32_t fail(std::uint32_t status, int msg, ...);

struct mpm_unix_id_s {
    std::int32_t unix_id;
    char *name;  // malloc
};

struct mpm_unix_pac_s {
    std::int32_t socket;
    char *path;  // client, UNIX-domain: its bound path
    mpm_unix_id_s user;
    mpm_unix_id_s group;
    std::int32_t grpcnt;
    mpm_unix_id_s *grplist;
};

struct mpm_svc_token_s {
    std::uint32_t magic;
    std::uint32_t state;
    mpm_unix_pac_s unix_pac;
    pid_t process_id;
};

struct mpm_ctx_token_s {
    std::uint32_t magic;
    std::uint32_t state;
    mpm_unix_pac_s unix_pac;
    mpm_svc_token_s *service_token;
    sec_buffer_desc skey;
};

// Frees what the record holds and clears it.
void free_pac(mpm_unix_pac_s *pac);
// Frees the context's contents (the session key cleared first).
void clear_ctx(mpm_ctx_token_s *ctx);

// Authenticates the peer of ctx's socket by the kernel's word and its
// socket file. Provider (server): the peer must be bound at token_path.
// Requester (client, mutual): any bound path. Fills ctx's unix_pac.
std::uint32_t auth_on_uds(std::uint32_t *minor, mpm_ctx_token_s *ctx, const char *token_path);
// The local identity of uid: login name + "@LOCALHOST", the group gid and
// the supplementary groups of the login name.
std::uint32_t local_identity(uid_t uid, gid_t gid, mpm_unix_pac_s *pac);
// The login name of uid.
std::uint32_t login_name(uid_t uid, std::string *name, gid_t *gid = nullptr);

// Reads a client identity buffer within its length: the uid and the name
// (inside the buffer); 7 when it is not one.
std::uint32_t read_identity(const sec_buffer_desc *identity, std::int32_t *uid, const char **name);

// --- The local authentication daemon ---

inline constexpr std::uint32_t kReqAcqc = 0x61637163;
inline constexpr std::uint32_t kReqAuth = 0x61757468;
inline constexpr std::uint32_t kReqAcqa = 0x61637161;
inline constexpr std::uint32_t kReqMagic = 0x68697a6d;

using Bytes = std::vector<std::uint8_t>;

// A request record as the daemon reads it (strings with their NUL).
struct casd_request {
    std::uint32_t type = 0;
    std::uint32_t req_magic = kReqMagic;
    std::uint32_t req_version = 1;
    std::uint32_t req_flags = 0;
    std::string req_uname;
    std::string req_tname;
    Bytes req_creds;
};

// A reply: its envelope's return code and its record.
struct casd_reply {
    std::uint32_t hdr_rcode = 0;
    std::uint32_t rep_rcode = 0;
    cu_error_t *rep_error = nullptr;  // owned
    Bytes skey;                       // key bytes of rep_skey
    Bytes rep_creds;
    Bytes rep_identity;
    casd_reply() = default;
    casd_reply(const casd_reply &) = delete;
    casd_reply &operator=(const casd_reply &) = delete;
    ~casd_reply();
};

// One request and one reply on a fresh connection: 0 with the reply, or
// the transport's or the reader's error id with the thread's error set.
using casd_exchange_fn = int (*)(const casd_request &request, casd_reply &reply);
// The exchange in use; tests put a scripted daemon here.
extern casd_exchange_fn casd_exchange;
// The local pvcasd through its client library: one envelope from a bound
// client socket, one reply record back.
int casd_exchange_daemon(const casd_request &request, casd_reply &reply);

// What a request gave back; each is empty when the reply had none.
struct casd_outputs {
    Bytes creds;
    Bytes skey;
    Bytes identity;  // with its NUL
    ~casd_outputs();
};

// acqc: credentials for user@host; creds and key required.
std::uint32_t acquire_requestor_creds(std::uint32_t flags, const std::string &user,
                                      const std::string &host, casd_outputs &out);
// auth (server): key and identity required.
std::uint32_t auth_requestor(const Bytes &creds, casd_outputs &out);
// acqa: creds, key and identity required.
std::uint32_t acquire_auth(const Bytes &creds, casd_outputs &out);
// auth (client): the identity must equal target.
std::uint32_t auth_provider(const Bytes &creds, const char *target, casd_outputs &out);

}  // namespace pv::unixmpm

// Routines of this module beyond the library's contract (<pv/sec_mpm.h>);
// the library does not call them.
extern "C" {
PV_EXPORT pv_uint32_t mpm_cleanup(pv_uint32_t *minor);
PV_EXPORT pv_uint32_t mpm_get_my_id(pv_uint32_t *minor);
PV_EXPORT pv_uint32_t mpm_release_identity(pv_uint32_t *minor, void *identity);
PV_EXPORT pv_uint32_t mpm_login_as_client(pv_uint32_t *minor, char *service_name,
                                          mpm_token_t svc_token);
}

#endif
