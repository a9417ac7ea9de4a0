// A subsystem definition, /var/dov/subsys/NAME: lines of key=value.
//   program=/absolute/path      required
//   args=words split at blanks
//   env=VAR=VALUE               repeatable
//   channel=socket|signal       socket (the default): requests over descriptor
//                               0; signal: stop is SIGTERM, a forced stop
//                               SIGKILL, status comes from the master
//   stop_signal=SIGKILL         sent when a forced stop does not end it
//   restart=on|off              off (the default): a subsystem that ends
//                               stays down; on: one that ends abnormally (a
//                               signal or a non-zero exit status, without a
//                               stop asked for) is started again
//   restart_limit=3             at most this many restarts ...
//   restart_window=60           ... within this many seconds; past that it
//                               stays down
//   trace_help=TEXT             what dovctl prints when the subsystem refuses
//                               the controller's trace requests
#ifndef DOV_DEFINITION_H
#define DOV_DEFINITION_H

#include <string>
#include <utility>
#include <vector>

namespace dov {

enum class Channel { kSocket, kSignal };

struct Definition {
    std::string program;
    Channel channel = Channel::kSocket;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int stop_signal = 9;  // SIGKILL
    bool restart = false;
    int restart_limit = 3;
    int restart_window_s = 60;
    std::string trace_help;
};

// Parses definition text; false with a message naming the line.
bool parse_definition(const std::string &text, Definition *def, std::string *error);
// Reads and parses a definition file.
bool read_definition(const std::string &path, Definition *def, std::string *error);

// A subsystem name: 1 to 29 letters, digits, '_', '-' or '.', not "." or
// "..", so that it can name files under /var/dov.
bool valid_name(const std::string &name);

// A signal given by number or by name, with or without "SIG"; 0 if none.
int signal_number(const std::string &text);

}  // namespace dov

#endif
