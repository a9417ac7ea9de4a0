// A subsystem definition, /var/dov/subsys/NAME: lines of key=value.
//   program=/absolute/path      required
//   args=words split at blanks
//   env=VAR=VALUE               repeatable
//   channel=socket|signal       socket (the default): requests over descriptor
//                               0; signal: stop is SIGTERM, a forced stop
//                               SIGKILL, status comes from the master
//   stop_signal=SIGKILL         sent when a forced stop does not end it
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
