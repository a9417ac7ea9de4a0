// Helpers of the client library's tests: sessions on one end of a socket
// pair, command buffers, and response messages written the way hubd does.
#ifndef PV_MC_TEST_H
#define PV_MC_TEST_H

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "objects.h"

namespace mctest {

// A command of len bytes (a multiple of 8) with the given word.
hubcp_cmd_hdr_t *make_cmd(uint32_t len, uint32_t word = HUBCP_CMD_ENUMERATE_RESOURCES);
// Creates, links and adds a command to the group.
void add_cmd(imc_cmdgrp *g, uint32_t len, uint32_t word = HUBCP_CMD_ENUMERATE_RESOURCES);
imc_cmdgrp *linked_group(imc_session *s, mc_cmd_grp_opts_t opts = 0);

// Tears a session down whatever state it is in: threads ended and joined,
// groups and registration groups destroyed, then the block itself. held: the
// caller holds a reference (as a session handle does), which this takes over.
void end_session(imc_session *s, bool held = false);

// A response message as the daemon writes it, in little- or big-endian
// order: each item is a response of the given length (>= 56).
struct Item {
    uint32_t length;
    uint32_t word;
    uint32_t id;  // command identifier, or registration identifier of an event
};
std::vector<uint8_t> response_message(const std::vector<Item> &items, bool big_endian = false);

// Writes all bytes to fd.
void write_all(int fd, const void *data, size_t len);
// Waits (bounded, 5 s) until the session's flags have the bits; false on time-out.
bool wait_flags(imc_session *s, uint32_t bits);

}  // namespace mctest

#endif
