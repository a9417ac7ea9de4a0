// Partition selection, the relay and the survey reply files come with the
// survey code; until then every relayed action fails the way a managed
// system without configured partitions does.
#include "korv.h"

int failcount = 0;
std::string trailer;

static bool no_partitions(const std::string &, const std::vector<std::string> *, CECInfo &) {
    return false;
}
static bool no_relay(const std::vector<std::string> &, const CECInfo &, const std::string *,
                     std::vector<std::string> &) {
    return false;
}
static bool no_reply(const std::vector<std::string> &, const MTMS_Data &, const CECInfo &,
                     std::string &) {
    return false;
}

bool (*lsimages)(const std::string &, const std::vector<std::string> *, CECInfo &) = no_partitions;
bool (*jvo_client)(const std::vector<std::string> &, const CECInfo &, const std::string *,
                   std::vector<std::string> &) = no_relay;
bool (*format_mcodes)(const std::vector<std::string> &, const MTMS_Data &, const CECInfo &,
                      std::string &) = no_reply;
bool (*format_vpds)(const std::vector<std::string> &, const MTMS_Data &, const CECInfo &,
                    std::string &) = no_reply;

// The command role arrives with the survey code.
int korv_command(int, char **) {
    MESG_FATAL = 1;
    error_log("Command mode is not available in this build.");
    return 1;
}
