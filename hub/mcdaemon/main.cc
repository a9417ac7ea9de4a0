// hubd: the monitoring and control daemon, started by the subsystem
// controller as subsystem pvhub. The rooms do the work; the start-up room
// joins them.
#include "start/start.h"

// ---- Client connections and the security thread ----
#include <pv/dae.h>

#include "cdb/cdb.h"
#include "clients/acl.h"
#include "clients/clients.h"

namespace {

void status_line(const char *line) { dae_status_printf("%s", line); }

void join_clients() {
    clients_start();
    start_hooks.enable_security = dsec_enable_security;
    start_hooks.make_unix_server = cci_make_Unix_server;
    start_hooks.make_internet_server = [](int retry) {
        // The port of service "hub", as start-up found it.
        daemon_port_number = daemon_port;
        cci_make_Internet_server(retry);
    };
    start_hooks.rm_internet_server = cci_rm_Internet_server;
    start_hooks.status_connections = [](bool remote) {
        cci_status_connections(remote, status_line);
    };
    start_hooks.remote_clients = cci_remote_clients;
    // The lists are read at the end of the class load and on refresh.
    cdb_load_hooks.acl_refresh = acl_refresh;
}

}  // namespace

// ---- Command groups ----
#include "commands/commands.h"
#include "road/road.h"

// ---- Event registrations ----
#include "events/events.h"

// ---- The peer protocol ----
#include "peers/proto.h"
#include "peers/recv.h"

// ---- Cluster mode ----
#include "peers/peers.h"

namespace {

void join_peers() {
    peers_start();
    start_hooks.cluster_start = gsi_init_ygs;
    start_hooks.status_cluster = gsi_status;
    peer_start.load_cdb = read_reloc_cdb;
    peer_start.open_comm_interfaces = open_comm_interfaces;
    peer_start.sample_utilization = get_utilization_stats;
    // What the stand-alone daemon does every 120 s, at each of group
    // services' responsiveness pings.
    peer_start.housekeeping = [] {
        log_test_default();
        if (start_hooks.check_shm_segs) start_hooks.check_shm_segs();
        if (start_hooks.garbage_collect_rh) start_hooks.garbage_collect_rh(kAllClasses);
    };
    peer_start.standalone_housekeeping = [] { sched_action(sa_responsiveness_cb, 0, 120); };
    // Membership hands the peer protocol the peers that left and asks it
    // what is still open to a node, and tells it who is up; a node that
    // joined gets the registrations in force. What peers send becomes
    // local commands, answers merged into the clients' streams and
    // match-set updates.
    pci_set_membership(peer_node_up);
    pci_set_catch_up(gsi_catch_up);
    pci_set_receivers(&kPeerReceivers);
    peer_hooks.peer_left = pci_peer_left;
    peer_hooks.open_messages = pci_open_messages;
    peer_hooks.reg_to_new_nodes = cmdu_reg_to_new_nodes;
    peer_hooks.status_peer_conns = pci_status_peer_conns;
    start_hooks.init_relay = [] { pci_init_relay(); };
    // A peer's match sets are answered to it as SAMI responses.
    sami_set_peer_sender([](int node, pv_uint32_t outcome, pv_uint32_t reg_index,
                            pv_uint32_t reg_sequence, pv_uint32_t change,
                            const pv_resource_handle_t *h, pv_uint32_t n, const char *text) {
        if (lccb *peer = pci_find_peer(node))
            pci_send_sami_rsp(peer, outcome, reg_index, reg_sequence, change, h, n, text);
    });
}

}  // namespace

// ---- The manager link ----
void hubd_rm_install();  // rm/install.cc

int main(int argc, char **argv) {
    join_clients();
    commands_start();
    hubd_rm_install();
    road_start();
    events_start();
    peers_proto_start();
    start_hooks.garbage_collect_rh = cmdu_garbage_collect_rh;
    join_peers();
    hubd_main(argc, argv);
}
