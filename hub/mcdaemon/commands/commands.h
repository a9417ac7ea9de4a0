// Room commands/ of hubd: what turns a client's commands into commands for
// resource managers. So far it holds the composition of selection strings
// (select.h), which uses core/ only; command groups, validation, error
// responses and formatting join it above clients/.
//
// Threads: the main thread only.
#ifndef HUBD_COMMANDS_COMMANDS_H
#define HUBD_COMMANDS_COMMANDS_H

#include "commands/select.h"

#endif
