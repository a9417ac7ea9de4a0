// gsmember: a daemon-like process on the group manager, for the cluster
// tests. It registers through CGroupManagerV1, joins one group as a
// provider on command and prints each approved protocol as one line:
//
//   approved proto=P providers=NODE.INSTANCE,... state=TEXT
//
// Commands on standard input: "join GROUP INSTANCE", "state TEXT",
// "adapter IPV4" (prints "adapter rc=RC node=N if=NAME"), "quit".
#include <arpa/inet.h>
#include <pv/dev.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

// Callbacks print on the manager's thread while main prints on its own, so each line is written
// and flushed under this lock.
std::mutex out;

void say(const std::string &line) {
    std::lock_guard<std::mutex> l(out);
    std::printf("%s\n", line.c_str());
    // Standard output to a pipe is fully buffered, so without the flush a reader would wait for
    // lines already printed.
    std::fflush(stdout);
}

// Joins the members as node.instance with commas: node 1 instance 2 and node 3 instance 1 give
// 1.2,3.1. A null list gives an empty string, as an empty one does.
std::string ids(const zo_gs_membership_t *m) {
    std::string s;
    for (uint32_t i = 0; m && i < m->gs_count; ++i) {
        const auto &p = m->gs_providers[i].gs_provider_info;
        s += (i ? "," : "") + std::to_string(p.gs_node_number) + "." +
             std::to_string(p.gs_instance_number);
    }
    return s;
}

// Approves every phase from inside the callback, so voting needs no command on standard input. The
// outcome of a protocol is printed by the other callbacks, apart from the direct answer to the
// command that began it.
struct Member : CGroupProviderV1 {
    void nPhaseCallback(const zo_gs_n_phase_notification_t *n) override {
        zo_gs_vote(n->gs_provider_token, ZO_GS_VOTE_APPROVE, nullptr, nullptr, ZO_GS_NULL_VOTE);
    }
    void protocolApprovedCallback(const zo_gs_approved_notification_t *n) override {
        // The state is a counted text, so its length decides and no closing null is needed. A
        // missing state prints as "-", while one of length 0 prints nothing after the equals sign.
        const zo_gs_state_value_t *s = n->gs_proposal->gs_current_state_value;
        say("approved proto=" + std::to_string(n->gs_protocol_type) +
            " providers=" + ids(n->gs_proposal->gs_current_providers) + " state=" +
            (s ? std::string(s->gs_state, static_cast<std::size_t>(s->gs_length)) : "-"));
    }
    void protocolRejectedCallback(const zo_gs_rejected_notification_t *n) override {
        say("rejected proto=" + std::to_string(n->gs_protocol_type));
    }
    void delayedErrorCallback(const zo_gs_delayed_error_notification_t *n) override {
        say("delayed rc=" + std::to_string(n->gs_delayed_return_code));
    }
};

}  // namespace

int main() {
    CGroupManagerV1 manager(0, 1 << 20);
    zo_gs_responsiveness_t r{};
    manager.setResponsiveness(&r);
    manager.setDeactivateScriptPath("/bin/true");
    manager.setSocketOptions(ZO_GS_ENABLE_ADAPTER_INFO);
    auto *member = new Member;
    manager.addGroupProvider(member);
    manager.start(nullptr);
    // 2000 waits of 10 ms: about 20 seconds for the registration before the process ends with 1.
    for (int i = 0; i < 2000 && manager.getGMState() != CGMInitialized; ++i) usleep(10000);
    if (manager.getGMState() != CGMInitialized) {
        say("not-registered");
        return 1;
    }
    int node = -1;
    zo_gs_get_node_number(&node);
    say("node " + std::to_string(node));
    std::string line;
    // End of input ends the loop as quit does; unknown commands and empty lines are passed over
    // without an answer.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        try {
            if (cmd == "join") {
                std::string group;
                // Stays 1 when the line ends after the group, but text that is not a number sets
                // it to 0.
                int instance = 1;
                in >> group >> instance;
                zo_gs_group_attributes_t a{};
                a.gs_version = 1;
                a.gs_client_version = 8;
                a.gs_num_phases = ZO_GS_N_PHASE;
                a.gs_group_default_vote = ZO_GS_VOTE_APPROVE;
                a.gs_time_limit = 10;
                a.gs_group_name = group.data();
                member->init(instance, &a);
                member->joinGroup();
            } else if (cmd == "state") {
                std::string text;
                in >> text;
                zo_gs_proposal_info_t sc{};
                sc.gs_state_change_request.gs_num_phases = ZO_GS_N_PHASE;
                sc.gs_state_change_request.gs_time_limit = 10;
                sc.gs_state_change_request.gs_new_state = {static_cast<int32_t>(text.size()),
                                                           text.data()};
                say("state rc=" +
                    std::to_string(zo_gs_change_state_value(member->getToken(), &sc)));
            } else if (cmd == "adapter") {
                std::string ip;
                in >> ip;
                // Zeroed, so a lookup that fills in nothing prints node=0 and if=-.
                zo_gs_adapter_info info{};
                inet_pton(AF_INET, ip.c_str(), &info.ip_addr.gs_ip_v4);
                int rc = zo_gs_get_adapter_info(&info);
                say("adapter rc=" + std::to_string(rc) +
                    " node=" + std::to_string(info.node_number) +
                    " if=" + (info.interface_name ? info.interface_name : "-"));
            } else if (cmd == "quit") {
                break;
            }
        } catch (const CExceptionV1 &e) {
            // An exception from init or joinGroup is reported here and the loop goes on, so the
            // process still takes further commands.
            say(cmd + " failed rc=" + std::to_string(e.getErrorCode()));
        }
    }
    manager.syncStop();
    return 0;
}
