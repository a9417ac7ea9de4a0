// Options, the mode, the process-wide start-up state and the utilisation
// samples of hubd.
#include <langinfo.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/times.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pv/cu.h>
#include <pv/pmsg.h>

#include "start/start.h"

// Turns the command line, the locale and the cluster information into process-wide values that the
// rest of start-up reads, and samples processor use once the daemon runs. The order matters:
// parse_options leaves its choices in hubd_flags and a few globals, env_set acts on them and
// stores the node number, and init_misc checks that number and records the base times.
// get_utilization_stats measures against those base times. sa_responsiveness_cb keeps itself going
// by scheduling its own next call.
startup_hooks start_hooks;

namespace {

// An option error: the offending text (an option character and its NUL, or
// the argument) as the record's detail; start goes on.
void option_error(const char *text, size_t length) {
    log_error(HUBD_2610_100_ER, HUBD_WHERE, HUBD_EVENT_ERROR, text, length, nullptr);
}

void option_char_error(int c) {
    char detail[2] = {static_cast<char>(c), '\0'};
    option_error(detail, sizeof detail);
}

}  // namespace

void parse_options(int argc, char **argv) {
    opterr = 0;
    int c;
    // The leading colon makes getopt return ':' when an argument is missing, as distinct from '?'
    // for an unknown letter. T, d and s take an argument; r and c do not.
    while ((c = getopt(argc, argv, ":T:d:rcs:")) != -1) {
        switch (c) {
            case 'T':
                // Keeps a pointer into argv, not a copy. It replaces the default name, which
                // hubd_main therefore has to set before this call.
                peer_group_name = optarg;
                break;
            case 'd':
                if (set_initial_trace_level(optarg) != 0)
                    option_error(optarg, std::strlen(optarg) + 1);
                break;
            case 'r':
                hubd_flags |= HUBD_TCP_WANTED;
                break;
            case 'c':
                hubd_flags |= HUBD_CDB_VERSION_LOCAL;
                break;
            case 's': {
                // A number of pages in range, and nothing else: the unit
                // multiplies into segment sizes.
                char *end = nullptr;
                // strtol reports overflow through errno but does not clear it on success, so an
                // old value left there would make a good number look bad.
                errno = 0;
                long v = std::strtol(optarg, &end, 10);
                // "16" is accepted. "16k" stops at the k, "abc" has no digits, "1" is below the
                // minimum and "70000" is above the maximum; these are reported and shm_alloc_size
                // keeps its earlier value.
                if (errno != 0 || end == optarg || *end != '\0' || v < kShmAllocMin ||
                    v > kShmAllocMax)
                    option_error(optarg, std::strlen(optarg) + 1);
                else
                    shm_alloc_size = static_cast<pv_int32_t>(v);
                break;
            }
            case ':':
                // Here c is only ':', so the letter that lacks its argument is taken from optopt:
                // a final "-s" is recorded as "s".
                option_char_error(optopt);
                break;
            default:
                // What getopt returned: "?" for an unknown option.
                option_char_error(c);
                break;
        }
    }
}

// Only the name "XK" with no override gives stand-alone mode, and beat_socket then stays empty. An
// override forces cluster mode whatever its value; the value only selects the path, where "VX"
// gives the fixed one and anything else the one built from id.
cluster_mode decide_cluster_mode(const char *name, const char *force, const char *id) {
    cluster_mode m{std::strcmp(name, "XK") != 0 || force != nullptr, {}};
    if (!m.cluster) return m;
    if (force != nullptr && std::strcmp(force, "VX") == 0)
        m.beat_socket = "BEAT_SERVER_SOCKET=/var/zo/soc/norb/server_socket";
    else
        m.beat_socket =
            std::string("BEAT_SERVER_SOCKET=/var/pv/") + id + "/soc/pvnorb/server_socket";
    return m;
}

void init_locale_info() {
    int ncat = 0, nitem = 0, *cats = nullptr, *items = nullptr;
    pv_char_t **names = nullptr, **values = nullptr, *codeset = nullptr;
    int rc = cu_get_locale_info_1(&ncat, &cats, &names, &nitem, &items, &values, &codeset);
    hubd_assert(rc == 0, rc, 0, "cu_get_locale_info_1");
    // The counts are passed by address and checked afterwards, so each call gets its own copies.
    // Equality with ncat and nitem then shows that every category and item was handled, and the
    // originals stay intact for the build call and its check.
    int c1 = ncat, i1 = nitem;
    pv_pmsg_len_t size = 0;
    rc = pv_pmsg_size_protocol_locale_info_1(&c1, cats, names, &i1, items, values, &size);
    hubd_assert(rc == 0 && c1 == ncat && i1 == nitem, rc, c1,
                "pv_pmsg_size_protocol_locale_info_1");
    hubd_assert(size > 35, size, 0, "locale information size");
    auto *block = static_cast<pv_pmsg_locale_info_t *>(hubd_malloc(size));
    int c2 = ncat, i2 = nitem;
    rc = pv_pmsg_build_protocol_locale_info_1(&c2, cats, names, &i2, items, values, block, size);
    hubd_assert(rc == 0 && c2 == ncat && i2 == nitem, rc, c2,
                "pv_pmsg_build_protocol_locale_info_1");
    // The block is not freed here, because the global goes on pointing to it. Only the arrays
    // obtained from the library are released below.
    daemon_locale_info = reinterpret_cast<unsigned char *>(block);
    daemon_locale_info_len = size;
    cu_rel_locale_info_1(cats, names, items, values, codeset);
}

void env_set(int fc_rc) {
    cu_cluster_info_t info;
    if (cu_get_cluster_info_1(&info) != 0) {
        cu_error_t *err = nullptr;
        char *msg = nullptr;
        cu_get_error_1(&err);
        cu_get_errmsg_1(err, &msg);
        // The text is copied into a string first, because the library's message is released before
        // log_assert uses it.
        std::string text = msg != nullptr ? msg : "cluster information";
        cu_rel_errmsg_1(msg);
        cu_rel_error_1(err);
        log_assert(HUBD_WHERE, 0, 0, text.c_str());
    }
    node_number = info.cu_node_number;
    std::snprintf(cluster_id, sizeof cluster_id, "%s", info.cu_cluster_ID);
    std::snprintf(cluster_name, sizeof cluster_name, "%s", info.cu_cluster_name);
    cluster_mode mode =
        decide_cluster_mode(cluster_name, std::getenv("HUBD_FORCE_CLUSTER_MODE"), cluster_id);
    if (mode.cluster) hubd_flags |= HUBD_CLUSTER_MODE;
    std::snprintf(str_node_number, sizeof str_node_number, "%d", node_number);

    for (const char *sub : {"lck", "soc", "log"}) {
        std::string path = std::string("/var/pv/") + cluster_id + "/" + sub + "/mc";
        // mkdir is tried only when the access check fails. It creates the last level alone, so the
        // parent directories must exist. EEXIST is accepted, which also covers a directory that
        // another process creates between the two calls.
        if (access(path.c_str(), W_OK | X_OK) != 0 && mkdir(path.c_str(), 0755) != 0 &&
            errno != EEXIST)
            log_syscall_exit(HUBD_WHERE, "mkdir", errno);
    }
    trc_enable();
    if (trc_on(TRC_INIT)) {
        // The remote connections line shows what -r asked for. The port lookup comes later and may
        // still withdraw it.
        tr_record_printf_1(
            HUBD_TRC,
            "init: Node=%d,clusterID=%s\n      peer group name is \"%s\"\n      "
            "daemon running in %s mode\n      remote connections %s\n      FFDC "
            "init return code is %d\n      shm segment allocation unit is %d\n",
            node_number, cluster_id, peer_group_name, mode.cluster ? "cluster" : "stand-alone",
            hubd_flags & HUBD_TCP_WANTED ? "accepted" : "not accepted", fc_rc, shm_alloc_size);
        tr_record_data_1(HUBD_TRC, 5, 1, daemon_locale_info,
                         static_cast<int>(daemon_locale_info_len));
    }
    if (hubd_flags & HUBD_TCP_WANTED) get_daemon_port_number();
    if (mode.cluster) {
        // putenv keeps the text: it stays allocated for the process's life.
        char *text = static_cast<char *>(hubd_malloc(mode.beat_socket.size() + 1));
        std::memcpy(text, mode.beat_socket.c_str(), mode.beat_socket.size() + 1);
        putenv(text);
        if (trc_on(TRC_INIT)) tr_record_printf_1(HUBD_TRC, "init: %s\n", text);
    }
}

pv_uint16_t daemon_port;  // network byte order

// The port is stored as the service entry gives it, already in network order, so only the trace
// converts it. If the service is unknown, the port stays 0 and HUBD_TCP_WANTED is cleared, so
// open_comm_interfaces later skips the TCP server.
void get_daemon_port_number() {
    daemon_port = 0;
    if (servent *s = getservbyname("hub", "tcp"))
        daemon_port = static_cast<pv_uint16_t>(s->s_port);
    else
        hubd_flags &= ~HUBD_TCP_WANTED;
    endservent();
    if (trc_on(TRC_INIT)) tr_record_printf_1(HUBD_TRC, "init: port=%d\n", ntohs(daemon_port));
}

void init_misc() {
    // -1 marks an unused slot in both maps. They must be filled before assign_node_index runs,
    // since zeros would read as index 0 already given.
    for (auto &e : node_index_map) e = -1;
    for (auto &e : node_number_of_index) e = -1;
    next_node_index = 0;
    // This range check has to come before the next one, which uses node_number as a subscript.
    hubd_assert(node_number >= 0 && node_number <= kMaxNodeNumber, node_number, 0, "node number");
    hubd_assert(node_index_map[node_number] < 0, node_number, node_index_map[node_number],
                "node index already given");
    hubd_assert(next_node_index <= kMaxNodeIndex, next_node_index, 0, "node index");
    assign_node_index(node_number);
    invalid_resource_handle = cu_gen_resource_handle_1(0, 0, 0x1FFF, 0);
    tms t;
    // times counts ticks from an arbitrary point, so only differences from this base mean
    // anything. The user and system times are based here too, which leaves out the processor time
    // spent before this step.
    base_time = times(&t);
    base_utime = t.tms_utime;
    base_stime = t.tms_stime;
    highest_node_seen = highest_peer_node = highest_msg_node = -1;
    // daemonize rounds an address with this value, so init_misc has to run before it.
    hubd_pagesize = static_cast<pv_int32_t>(sysconf(_SC_PAGESIZE));
    hubd_clk_tck = static_cast<pv_int32_t>(sysconf(_SC_CLK_TCK));
}

void get_utilization_stats() {
    if (hubd_flags & HUBD_TIMES_RUNNING) return;
    tms t;
    clock_t now = times(&t);
    auto update = [](dcount interval, dcount total, clock_t value) {
        pv_int32_t v = static_cast<pv_int32_t>(value);
        // The interval is worked out from the old total, so it must be stored before the total is
        // replaced. With an old total of 500 ticks and a new value of 620, the interval becomes
        // 120 and the total 620; in the reverse order the interval would always be 0.
        daemon_cntrs[interval].store(v - counter(total), std::memory_order_relaxed);
        daemon_cntrs[total].store(v, std::memory_order_relaxed);
    };
    update(DC_INTERVL_TIME, DC_TOTAL_TIME, now - base_time);
    update(DC_INTERVL_USR_UTIL, DC_TOTAL_USR_UTIL, t.tms_utime - base_utime);
    update(DC_INTERVL_SYS_UTIL, DC_TOTAL_SYS_UTIL, t.tms_stime - base_stime);
}

void sa_responsiveness_cb(sched_arg, sched_arg) {
    if (trc_level(TRC_GSI) > 1) tr_record_values_32_1(HUBD_TRC, 10, 0);
    count_up(DC_GS_RESP_CALLBACK);
    get_utilization_stats();
    log_test_default();
    if (start_hooks.check_shm_segs) start_hooks.check_shm_segs();
    if (start_hooks.garbage_collect_rh) start_hooks.garbage_collect_rh(0x1FFF);
    // Without this request the callback would run once and stop. On the stand-alone path hubd_main
    // makes the first request with the same arguments.
    sched_action(sa_responsiveness_cb, 0, 120);
}
