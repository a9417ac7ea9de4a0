// The host-based authentication service of pvcasd: the key look-ups, the
// block transform of credentials, and the three hbas handlers.
//
// Credentials: the plaintext record is cut into blocks of k - 2 bytes
// (k = the modulus size of the key) and each goes through RSA on its own as
//   0x00 | payload, zero-filled to k - 2 bytes | 0xFF
// with the making host's private key; the checking host reverses it with the
// maker's public key from its trusted host list. Blocks are not chained, so
// blocks of two credentials of one host could be spliced: the 300 s window
// and the set of accepted credentials make a spliced one expire with its
// parts.
//
// Lock order: the replay-set mutex is a leaf.
#ifndef PV_PVCASD_HBA_H
#define PV_PVCASD_HBA_H

#include <pv/cas.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// --- Keys and the transform ---

// The local host's key blob (selector 1 private, 2 public), a new buffer
// the caller wipes: 0 or an error id with the error set.
int hba__crypt_get_local_id(int selector, sec_buffer_desc *key);
// The public key blob that the trusted host list holds for host: 0, 16
// when the host is not trusted, or another error id.
int hba__crypt_get_target_id(const char *host, sec_buffer_desc *key);
// In place, with the local private key blob: 0 or an error id; on failure
// data is left as it was.
int hba__crypt_encdata(const sec_buffer_desc *key, sec_buffer_desc *data);
// In place, with the maker's public key blob; the length stays, the payload
// is followed by zero fill. An input that is no multiple of k, a block not
// below the modulus or a recovered block without its 0x00 and 0xFF is 13.
int hba__crypt_decdata(const sec_buffer_desc *key, sec_buffer_desc *data);

// --- Handlers (the hbas entries of the service registry) ---

struct cas_queue_element;
int hba_acquire_creds(cas_queue_element *element, sec_buffer_desc *request, sec_buffer_desc *reply);
int hba_authenticate(cas_queue_element *element, sec_buffer_desc *request, sec_buffer_desc *reply);
int hba_acquire_authenticate(cas_queue_element *element, sec_buffer_desc *request,
                             sec_buffer_desc *reply);

// Credentials are accepted this many seconds either side of the clock.
inline constexpr std::int64_t kHbaWindow = 300;
// Accepted credentials are remembered until their stamp leaves the window,
// each in the share of the caller (the uid of the process that presents
// them) and of the host that made them. One server process checks the
// credentials of every host's users (hubd, as root, those of all its TCP
// clients), so a share per caller alone would let the users of one host
// refuse everyone. A share holds this many at once; past that only its new
// credentials are refused (109, 2651-024) and logged.
inline constexpr std::size_t kHbaReplayPerHost = 16384;
// The share of what names no host: the caller's own.
inline constexpr std::size_t kHbaReplayPerCaller = 16384;
// The whole set, in entries of a fixed size (144 bytes each on x86-64: the
// digest's node and its place in the expiry order): 16 full shares,
// 36 MiB. Past it, new credentials of the caller that holds the most are
// refused (109, 2651-024), whatever their share: one caller with
// credentials of many hosts fills the set no further, while the others go
// on. At twice the bound, everyone's are refused, so that callers taking
// turns cannot grow it without end.
inline constexpr std::size_t kHbaReplayTotal = 262144;

// What the handlers ask of the host; tests put their own here.
struct hba_host_hooks {
    std::time_t (*now)();
    // The canonical local host name: 0, or 10 / 32 with 2651-128 set.
    int (*local_host)(std::string *name);
    // Whether name is the host-database name of one of the host's IPv4
    // interface addresses: 0 with *match, or 10 with 2651-006 set.
    int (*interface_name)(const char *name, bool *match);
};
// Null puts the system's back.
void hba__set_host_hooks(const hba_host_hooks *hooks);
// Forgets every accepted credential.
void hba__clear_replay_set();
// The set's bound in entries (0 puts kHbaReplayTotal back), and how many
// it holds: for tests, which need not fill the real one.
void hba__set_replay_total(std::size_t entries);
std::size_t hba__replay_entries();
// Notes credentials (their encrypted data, stamp) that host made (empty:
// none named), accepted for caller at now: 0 the first time, 13 with
// 2651-130 for a repeat within the window, 109 with 2651-024 when the share
// of caller and host is already full, or the set is and caller holds the
// most of it.
int hba__first_use(unsigned caller, const std::string &host, const sec_buffer_desc *encdata,
                   std::int64_t stamp, std::int64_t now);

// Reads a decrypted plaintext that must be laid out exactly as our writer
// lays it out: the ten fields in order, strings ending at their NUL, random
// bytes empty or 16, reserved empty, a session key absent (type 0) or 26
// bytes of type 1, then the end label and nothing but zero bytes. 0, or 13
// with 2651-130 and the failed check in *why (when why is given) and in the
// trace.
int hba__read_plaintext(const sec_buffer_desc *in, hba_encdata_t *e, const char **why);

// The whole checking path on presented credentials for the local user
// (user, canonical host), presented by the process of uid caller: 0 with the
// client identity ("user@host") and the session key of the plaintext, or an
// error id with the error set. For the handlers and the fuzz target.
struct hba_checked {
    std::string user, host;  // the client
    pv_uint32_t key_type = 0;
    std::string key;  // empty when the plaintext has none
    ~hba_checked();
};
int hba__check_creds(const std::string &local_user, const std::string &local_host,
                     const sec_buffer_desc *creds, hba_checked *out, unsigned caller = 0);

#endif
