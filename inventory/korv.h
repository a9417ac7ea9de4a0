// korvscand: the stand-alone inventory daemon and command. One process-wide
// state, one error table and one lock; no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// ---- process-wide state --------------------------------------------------
extern int mode;            // 0 unset, 3 daemon start-up, 1 serving, 2 command
extern char prog_name[16];  // second field of every log line
extern int verbosity;       // highest level logged
extern int DEBUG;           // detail texts, log copied to the terminal
extern int MESG_FATAL;      // the next free text is fatal

// Injected seams so that time, sleeping and ending the process can be
// driven by tests and the fuzzer.
struct korv_clock {
    long long (*now_ms)();                       // monotonic milliseconds
    int (*wait_readable)(int fd, long long ms);  // poll(): >0 ready, 0 time-out
    int (*wait_writable)(int fd, long long ms);  // the same for room to write
};
extern korv_clock korv_time;
extern void (*korv_sleep)(unsigned seconds);
extern void (*korv_die)(int status);  // must not return
[[noreturn]] void korv_exit(int status);

// ---- error rows and log ----------------------------------------------------
void error_log(const char *name);
void put_log(const char *name, const char *number, const char *message, const char *fatal,
             const char *level);
std::string get_enumber(const char *name);
std::string get_ermesg(const char *name);
int get_verbosity(const char *level);
[[noreturn]] void error_error_log();
std::string get_date();
// printf into a bounded text, for free texts of error_log.
std::string korv_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

inline constexpr const char *kLogFile = "/var/log/korvscan";
inline constexpr const char *kWorkDir = "/tmp/korvscan/";
inline constexpr const char *kCacheDir = "/var/adm/korvscan/cache";
inline constexpr const char *kLockFile = "/run/korvscan.lock";
inline constexpr const char *kPamFile = "/etc/pam.d/korvscan";
inline constexpr const char *kLogrotateFile = "/etc/logrotate.d/korvscan";

// ---- entry and housekeeping -----------------------------------------------
int korv_main(int argc, char **argv);
void fs_sanity_check();
int do_lock(const char *path, int tries);
int do_unlock(int fd);
void remove_dir(const char *path);

// ---- daemon ----------------------------------------------------------------
extern uint16_t svr_port;
extern int readbufsz;
extern long maxsz_logicdb;
extern int timeout;
extern int svr_sockfd;
extern int clt_sockfd;
inline constexpr size_t kReadSize = 1024;
extern char readbuf[kReadSize + 1];
extern std::string excess_buf;
extern size_t excess_bytes_read;
inline constexpr int kMaxServices = 64;
// Service processes of one client address at most. At a bound a process
// still reading its request (not yet at the request lock) makes way: the longest-held of the
// address (of the address holding the most, when all are taken).
inline constexpr int kMaxPerAddress = 16;

[[noreturn]] void korvscan_daemon(int argc, char **argv);
void daemon_args(int argc, char **argv);
[[noreturn]] void usage_exit();
void open_svr_sockfd();
void init_daemon();
void accept_and_fork();
void korv_begin_request();  // starts the one deadline of a request (its answer has its own)
// A query read without its NUL takes more bytes until this long after its
// first bytes, then is taken as it came.
inline constexpr long long kQueryGraceMs = 1000;
// The request lock of a service process (-1: not held). lock_request()
// takes it for the work on the shared files and cache (DO_LOCK_AAF when it
// stays busy); the service process releases it after process().
extern int request_lock;
void lock_request();
long sreadn(int stop_at_nul, int fd, char *buf, size_t n);
// Writes to the client within one deadline for the whole answer, `timeout`
// seconds from its first write: a client that stops reading holds the
// request lock no longer. Past it, -1 (the error a failed write gives).
long WriteN(const char *buf, size_t n);
void server_send_data(const char *text);
int server_send_file(const char *path);
void signal_exit(int sig);

// ---- request protocol ------------------------------------------------------
struct CGIP {
    int size = 64;
    int usedsz = 0;
    std::vector<std::string> names;
    std::vector<std::string> values;
};
struct MTMS_Data {
    std::string MTMS, MODEL, SERIAL;
};
// The partitions to contact, in request order.
struct CECInfo {
    int count = 0;
    std::vector<std::string> IP;
    std::vector<int16_t> port;
    std::vector<std::string> passwd;
};

enum {
    A_PING = 1,
    A_ECHO,
    A_URLDECODE,
    A_TESTPWD,
    A_VERSIONS,
    A_LOGICDB,
    A_MCODES,
    A_VPDS,
    A_JUNK = 13
};
inline constexpr long kMaxDatalen = 50000;
extern int ACTION;  // the action of the request being served

bool cgiparse(const char *query, CGIP &out);
std::string decode_string(const char *text, size_t len, int upper);
std::string url_encode(const std::string &s);
int has_name_value(const char *name, const char *value, const CGIP &c);
bool get_value(const char *name, const CGIP &c, std::string &out);
int get_action(const CGIP &c);
long get_datalen(const CGIP &c);
bool get_mtms(const CGIP &c, MTMS_Data &out);
bool get_partitions(const CGIP &c, std::vector<std::string> &out);
std::string get_ldb(const CGIP &c);
std::vector<std::string> get_server_mesgs(int action, const CGIP &c, const CECInfo &ci,
                                          const MTMS_Data &m);
int is_valid_passwd(const char *user, const char *passwd);
extern int (*korv_check_passwd)(const char *user, const char *passwd);
bool format(const std::vector<std::string> &files, const CECInfo &ci, std::string &out);
void do_ping();
void do_echo(const CGIP &c);
void do_urldecode(const CGIP &c);
void process();

// ---- console listings and outside programs ---------------------------------
inline constexpr const char *kLstyk = "/opt/tyk/bin/lstyk";
// The Java runtime that the console's software ships with.
inline constexpr const char *kJavaRuntime = "/opt/tyk/jre/bin/java";
// Runs a program directly (no shell); false when it cannot be started.
bool run_command(const std::vector<std::string> &argv, std::string &out);
// lstyk with its options, and the MTMS as one more argument when given.
bool lstyk(const std::vector<std::string> &options, const std::string *mtms, std::string &out);
std::string list_managed_cecs();
std::string list_io_drawers(const std::string &mtms);
int is_partitioned(const std::string &mtms);
int token_cmd(const std::string &text, std::vector<std::string> &out);
std::vector<std::string> split_fields(const std::string &text, char sep);
// The ";" entries of a listing, without the blank ones its line end makes.
std::vector<std::string> split_entries(const std::string &text);

// ---- relay -----------------------------------------------------------------
long creadn(int fd, char *buf, size_t size);
long cwriten(int fd, const char *buf, size_t count);
void handle_client_fail(const std::string &file);
int jvo_client_child(const std::string &mesg, const std::string &ip, int16_t port,
                     const std::string &file, const std::string *payload);
extern bool (*jvo_client)(const std::vector<std::string> &mesgs, const CECInfo &ci,
                          const std::string *payload, std::vector<std::string> &files);

// ---- partition selection and the microcode survey -------------------------
// Partitions failed or found inactive: their count and one "address:code\n"
// line each.
extern int failcount;
extern std::string trailer;
inline constexpr size_t kMaxTrailer = 1024;
inline constexpr size_t kMaxPartitions = 16;
inline constexpr size_t kMaxAddresses = 17;
void HandleFailedImages(const std::string &ip, const char *code);
bool read_config(const std::string &path, CECInfo &out);
extern bool (*lsimages)(const std::string &mtms, const std::vector<std::string> *pars,
                        CECInfo &out);
const char *get_partition_status(const MTMS_Data &m, int count);
int exam_results(const std::string &file, FILE **out);
int verify_headers(FILE *f);
int build_tmp_file(FILE *tmp, FILE *in);
FILE *buildUploadFile(const MTMS_Data &m, int contacted, int failed, const char *view, FILE *tmp,
                      std::string &path);
extern bool (*format_mcodes)(const std::vector<std::string> &files, const MTMS_Data &m,
                             const CECInfo &ci, std::string &file);
// A whole line of any length, with its line end; false at the end.
bool read_line(FILE *f, std::string &line);
// A new file from mkstemp with the given name prefix.
FILE *open_temp(const std::string &prefix, std::string &name, const char *how);
// Files under /var/adm/korvscan are written beside their place and renamed
// there when complete.
FILE *replace_file(const std::string &path, std::string &tmp);
bool commit_file(FILE *f, const std::string &tmp, const std::string &path);
// The survey's answer: the daemon's reply file, or for the command the
// upload file itself. Closes `up`.
void hand_over(FILE *up, const std::string &prefix, bool skip_empty, const char *row_head,
               const char *row_body, const std::string &upload, std::string &reply);

// ---- VPD survey and cache ---------------------------------------------------
void open_databases();
void close_databases();
bool cache_data(const std::string &stanza, const std::string &suffix, const std::string &key);
bool get_stanza(const std::string &key, const std::string &suffix, std::string &out);
void del_vpd(const MTMS_Data &m, int type);
std::string build_Vptrs(const std::vector<std::string> &options, const std::string &mtms,
                        const char *keyword);
void cache_ulovpd(const std::vector<std::string> &files, const CECInfo &ci, const MTMS_Data &m);
void cache_components(FILE *in, int idx, const CECInfo &ci, const MTMS_Data &m);
void cache_unallocated(const MTMS_Data &m);
void corrupted_data(const std::string &ip);
void verify_cache();
extern bool (*format_vpds)(const std::vector<std::string> &files, const MTMS_Data &m,
                           const CECInfo &ci, std::string &file);

// ---- command mode and text routines --------------------------------------------
int korv_command(int argc, char **argv);
void standalone_args(int argc, char **argv);
void PrntUsage();
void Init_ValidCmdSumAr();
int LookUpCmdSum(int sum);
int cmd_sum();
std::string get_mesg();
int mtms_type(const MTMS_Data &m);
std::vector<std::string> get_ip(const MTMS_Data &m);
std::string stripspc(const std::string &s);
int strucmp(const char *a, const char *b);
int strnucmp(const char *a, const char *b, size_t n);
char *strupr(char *s);
void wipe(std::string &s);
