// Room commands/ of hubd: what turns a client's commands into commands for
// resource managers. It holds the command table and the processing of
// command groups (cmdgrp.h), command validation against the loaded classes
// (validate.h), the formatting of manager commands (format.h), the error
// routines of the table, the command buffers of a
// ctb, responses built from managers' packets (rmrsp.h), and the composition of selection strings
// (select.h). It uses clients/ (sessions, response buffers, error details), cdb/ and the expression
// language of the common utilities.
//
// Threads: the main thread only.
#ifndef HUBD_COMMANDS_COMMANDS_H
#define HUBD_COMMANDS_COMMANDS_H

#include "commands/cmdgrp.h"
#include "commands/format.h"
#include "commands/rmrsp.h"
#include "commands/select.h"
#include "commands/validate.h"

#endif
