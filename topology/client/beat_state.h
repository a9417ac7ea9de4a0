// The topology client's process state: the connection, the attached
// segments, the configuration and the error number. One per process; the
// library is single-threaded.
#ifndef BEAT_STATE_H
#define BEAT_STATE_H

#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include <pv/beat.h>
#include <pv/beat_frames.h>

namespace beat {

struct Configuration {
    int16_t local_node_number = -1;
    int32_t max_nodes = 0;
    int32_t adapters_per_node = 0;
    int32_t num_adapters = 0;
    int32_t num_networks = 0;
    Beat_Adapter adapters[BEAT_MAX_ADAPTERS];
    Beat_Network networks[BEAT_MAX_NETWORKS];
};

struct State {
    bool initialized = false;
    pid_t pid = 0;
    std::unique_ptr<Beat_Csock> sock;
    std::unique_ptr<Beat_Select> sel;
    char beat_server_socket[108] = BEAT_DEFAULT_SERVER_SOCKET;
    char server_sock_fname[108] = {};
    // Attached read-only; kept across beat_terminate.
    const beat_client_segment *client_seg = nullptr;
    const beat_route_entry *routes = nullptr;
    uint32_t route_entries = 0;  // entries attached
    const uint8_t *security = nullptr;
    int semid = -1;
    Configuration config;
    uint8_t node_table[BEAT_MAX_NODES] = {};
    int configured_nodes = 0;
    // The last packet of an unexpected kind.
    char unexpected[525692] = {};
    int unexpected_length = 0;
    int error = 0;  // global_beat_errno
    bool exit_registered = false;
};

State &state();

// Sets the error number and answers Beat_Failure.
Beat_Rc fail(int error);

// Packets: send a request; wait for and receive one reply or event (the
// caller frees it with delete[]).
Beat_Rc send(uint32_t kind, const void *data, int length);
Beat_Rc receive(std::unique_ptr<char[]> &packet, int &length, const timeval *limit);
Beat_Rc get_reply(uint32_t kind, std::unique_ptr<char[]> &packet, int &length,
                  const timeval *limit);

// Takes the configuration from a packet of kind 0 or 9 (error 10 when it
// does not fit in the packet or exceeds the tables); rebuilds the node table.
Beat_Rc take_configuration(const char *packet, int length);
void init_node_table();
// Turns one reply or event packet into a membership group (Beat_Failure
// with error 10 for a packet that does not fit its kind).
Beat_Rc parse_event(const char *packet, int length, int *events, char *group_name,
                    Beat_Group *group);

// Checks shared by the configuration queries, notices and groups.
bool adapter_in_table(unsigned adapter);
bool adapter_configured(unsigned adapter);
bool node_in_range(int node);
bool node_configured(int node);
int adapter_by_address(uint32_t address);  // -1 when none

}  // namespace beat

// Every public operation initialises the library first and fails with it.
#define BEAT_INIT()                                           \
    do {                                                      \
        if (beat_init() != Beat_Success) return Beat_Failure; \
    } while (0)

#endif
