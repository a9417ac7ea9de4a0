// The parts of listpartitions.
#include "listpartitions.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace listpartitions {

// Asks the ZEL.Vnt class for the partitions of one machine and prints them, either as compact
// records or as a readable list. run() parses the options, starts a session and invokes the
// action; the callback copies the response into an Answers object on run()'s stack, and the text
// is built after the call has returned. Answers.called tells whether a response came at all, and
// Answers.failed whether it was malformed. Usage errors, a session that cannot be started and
// malformed responses all end in the usage text and exit code 1.
const char kUsage[] =
    "Usage: The listpartitions command accepts following options:\n"
    "    -h             Help messages.\n"
    "    -c <MTM_MS>    Machine Type, Model, and Serial.\n"
    "    -i             Invoked by Korvalis.\n"
    "\n"
    "Return format: <LParID:IP address:active;>\n";

// Needs at least one argument, but not -c: "-i" alone is accepted and leaves machine type and
// serial as Options set them.
bool parseArguments(int argc, char **argv, Options *options) {
    if (argc < 2) return false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-i") {
            options->inventory = true;
        } else if (a == "-debug") {
            options->debug = true;
        } else if (a == "-all") {
            options->all = true;
        } else if (a.rfind("-c", 0) == 0) {
            // The machine may be attached to -c or be the next argument, which is then skipped by
            // the loop.
            std::string machine;
            if (a.size() > 2)
                machine = a.substr(2);
            else if (i + 1 < argc)
                machine = argv[++i];
            else
                return false;
            // The first underscore separates the two parts, so "A_B_C" gives type "A" and serial
            // "B_C". Without one the arguments are refused.
            size_t cut = machine.find('_');
            if (cut == std::string::npos) return false;
            options->typeModel = machine.substr(0, cut);
            options->serial = machine.substr(cut + 1);
        } else {
            return false;
        }
    }
    return true;
}

namespace {

// Checks the type before the union is read as a pointer, and null because a std::string is built
// from it later.
bool isText(const pv_structured_data_element_t &e) {
    return e.data_type == PV_CHAR_PTR && e.value.ptr_char != nullptr;
}

}  // namespace

// called is set even for a null response, so run() treats that as a malformed answer and not as a
// missing one. Records before a bad one stay in the list.
void recordResponse(const mc_class_action_rsp_t *response, Answers *answers) {
    answers->called = true;
    if (response == nullptr) {
        answers->failed = true;
        return;
    }
    answers->count = response->mc_count;
    answers->errnum = response->mc_error.mc_errnum;
    for (pv_uint32_t i = 0; i < response->mc_count; ++i) {
        const pv_structured_data_t *sd =
            response->mc_data != nullptr ? response->mc_data[i] : nullptr;
        // The first element must be a number before it can be read as the status. A null mc_data
        // with a count above 0 ends here too.
        if (sd == nullptr || sd->element_count < 1 || sd->elements[0].data_type != PV_INT32) {
            answers->failed = true;
            return;
        }
        pv_int32_t status = sd->elements[0].value.val_int32;
        // Status 1 ends the list without an error: records with 0, 0, 1 give two partitions, and a
        // 1 at the start gives an empty list.
        if (status == 1) return;
        // A partition record needs its six fields with their types.
        const pv_structured_data_element_t *e = sd->elements;
        if (status != 0 || sd->element_count < 6 || !isText(e[1]) || !isText(e[2]) ||
            !isText(e[3]) || !isText(e[4]) || e[5].data_type != PV_INT32) {
            answers->failed = true;
            return;
        }
        // The texts are copied into strings, which they must be, as the callback frees the
        // response right afterwards.
        answers->partitions.push_back({e[1].value.ptr_char, e[2].value.ptr_char,
                                       e[3].value.ptr_char, e[4].value.ptr_char,
                                       e[5].value.val_int32});
    }
}

// A name without a letter is taken for an address and returned as it is, also when empty. Others
// are looked up for IPv4, and a failed lookup gives an empty string.
std::string ConvertHostNameToIP(const std::string &hostName) {
    bool letter = false;
    // isalpha is undefined for negative values, which a plain char can have; hence the cast.
    for (char c : hostName) letter = letter || std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (!letter) return hostName;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(hostName.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return "";
    char text[INET_ADDRSTRLEN] = "";
    // The cast relies on the AF_INET hint above, which limits the results to IPv4.
    const auto *in = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return text;
}

// The compact form has no line breaks: id 3, address A and active 1 become "3:A:1;", directly
// followed by the next record. The readable form numbers the partitions from 0.
std::string formatPartitions(const std::vector<Partition> &partitions, bool inventory,
                             std::string (*address)(const std::string &)) {
    std::string out;
    char line[1024];
    int n = 0;
    for (const Partition &p : partitions) {
        std::string ip = address(p.hostName);
        if (inventory) {
            std::snprintf(line, sizeof line, "%s:%s:%d;", p.partitionId.c_str(), ip.c_str(),
                          p.active);
            out += line;
            continue;
        }
        std::snprintf(line, sizeof line, "-------- <%d>\n", n++);
        out += line;
        out += "Hostname:<" + p.hostName + ">\n";
        out += " IPAddr:<" + ip + ">,";
        out += " LParID:<" + p.partitionId + ">,";
        std::snprintf(line, sizeof line, " Active:<%d>,", p.active);
        out += line;
        out += " OSType:<" + p.osType + ">,";
        out += " OSVers:<" + p.osVersion + ">\n";
    }
    return out;
}

namespace {

// Only records: the main thread prints and ends the command.
void Action_callback(mc_sess_hndl_t, mc_class_action_rsp_t *response, void *token) {
    recordResponse(response, static_cast<Answers *>(token));
    if (response != nullptr) mc_free_response_1(response);
}

int usage() {
    // Returns the exit code of a failure, so callers can return its result directly.
    std::fputs(kUsage, stdout);
    return 1;
}

}  // namespace

int run(int argc, char **argv) {
    Options options;
    if (!parseArguments(argc, argv, &options)) return usage();
    if (options.debug) std::fputs("Before startsesion\n", stderr);
    mc_sess_hndl_t session = 0;
    int rc = mc_start_session_1(nullptr, 0, 0, &session);
    if (rc != 0) {
        std::printf("Can't start local session rc=%d!\n", rc);
        return usage();
    }
    if (options.debug) std::fputs("After startsesion\n", stderr);

    // Room for two elements: the struct brings the first, the added size is for the second.
    // Another input needs another element here.
    pv_structured_data_t *input = static_cast<pv_structured_data_t *>(
        std::calloc(1, sizeof(pv_structured_data_t) + sizeof(pv_structured_data_element_t)));
    if (input == nullptr) return 1;
    input->element_count = 2;
    input->elements[0].data_type = PV_CHAR_PTR;
    // The elements borrow the strings of options, which outlives the call; freeing input releases
    // just the block itself.
    input->elements[0].value.ptr_char = const_cast<char *>(options.typeModel.c_str());
    input->elements[1].data_type = PV_CHAR_PTR;
    input->elements[1].value.ptr_char = const_cast<char *>(options.serial.c_str());
    if (options.debug) std::fputs("Before invoke_class_action.\n", stderr);
    Answers answers;
    // answers is read straight after this returns, so the callback must have run by then.
    rc = mc_invoke_class_action_bc_1(session, Action_callback, &answers, "ZEL.Vnt", "getNodesInfo",
                                     input);
    if (options.debug) std::fputs("After invoke_class_action.\n", stderr);
    std::free(input);

    // A response takes precedence over rc: once the callback ran, its content decides the result.
    if (answers.called) {
        if (options.debug)
            std::printf("In callback\nmc_count=<%u>\nmc_error=<0x%x>\n\nList of Partitions:\n",
                        answers.count, static_cast<unsigned int>(answers.errnum));
        std::fputs(formatPartitions(answers.partitions, options.inventory).c_str(), stdout);
        if (options.debug) std::fputs("Exit callback\n", stdout);
        std::fflush(stdout);
        // Checked after printing, so the partitions read before a bad record still appear,
        // followed by the usage text.
        if (answers.failed) return usage();
        return 0;
    }
    if (rc != 0) {
        // A failed call is a failure of the command, not an empty list.
        std::printf("mc_invoke_class_action_bc failed rc=%d\n", rc);
        return 1;
    }
    // A call that succeeds without any response prints nothing and counts as success.
    return 0;
}

}  // namespace listpartitions
