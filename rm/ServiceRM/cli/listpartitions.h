// listpartitions: the partitions that the service event daemon of this node
// knows, from the class action "getNodesInfo" of ZEL.Vnt. The parts that
// need no daemon (arguments, answers, output) are functions of their own.
#ifndef PV_SERVICERM_CLI_LISTPARTITIONS_H
#define PV_SERVICERM_CLI_LISTPARTITIONS_H

#include <pv/mc.h>

#include <string>
#include <vector>

namespace listpartitions {

extern const char kUsage[];

struct Options {
    bool inventory = false;  // -i
    bool debug = false;      // -debug
    bool all = false;        // -all (read, not used otherwise)
    std::string typeModel;   // -c, before the first "_"
    std::string serial;      // -c, after it
};

// false: the arguments ask for the usage.
bool parseArguments(int argc, char **argv, Options *options);

struct Partition {
    std::string hostName, partitionId, osType, osVersion;
    int active = 0;
};

// What the callback recorded of the answers.
struct Answers {
    bool called = false;  // the callback ran
    bool failed = false;  // an error status (or a malformed answer)
    unsigned int count = 0;
    int errnum = 0;
    std::vector<Partition> partitions;
};

// Records one response of the class action.
void recordResponse(const mc_class_action_rsp_t *response, Answers *answers);

// The printed address of a host name: resolved (IPv4, first address) when
// it holds a letter, as it is otherwise; empty when it cannot be resolved.
std::string ConvertHostNameToIP(const std::string &hostName);

// The output of the recorded partitions in either form.
std::string formatPartitions(const std::vector<Partition> &partitions, bool inventory,
                             std::string (*address)(const std::string &) = ConvertHostNameToIP);

// The whole command: prints and returns the exit status.
int run(int argc, char **argv);

}  // namespace listpartitions

#endif
