// A resource manager's own program as a node runs it, with the scripted fake
// hub in hubd's place: installed at its path below /usr/sbin/pavo, started
// under the controller stand-in as the subsystem of its manager name, its
// session taken as hubd takes it, and bounded waits for its answers and its
// end. A manager's daemon tests derive from ManagerDaemonTest and write the
// class database they need before start_daemon().
#ifndef PV_TESTING_MANAGER_DAEMON_H
#define PV_TESTING_MANAGER_DAEMON_H

#include <pv/testing/fakehub_rm.h>

#include <cstdint>
#include <string>

#include "dov_fixture.h"

namespace pv::testing {

struct ManagerProgram {
    std::string name;       // the manager's and its subsystem's name, "ZEL.ERRM"
    std::string built;      // the program the build made
    std::string installed;  // where the node has it, "/usr/sbin/pavo/bin/ZEL.ERrmd"
};

class ManagerDaemonTest : public dovtest::Controller {
  protected:
    explicit ManagerDaemonTest(ManagerProgram program) : program_(std::move(program)) {}

    // The master, the program installed 0755 with its subsystem's
    // definition, the node's lock folder, and the fake hub listening.
    void SetUp() override;
    // Stops the subsystem and shuts the master down.
    void TearDown() override;

    // Starts the subsystem and takes the manager's session as hubd would:
    // its announcement on rmsrv (kept in announcement), the connection back,
    // the identification; pid is the program's then.
    void start_daemon();
    // Checks that the announcement was one packet naming manager rm_id of
    // the class database with version.
    void expect_announced(uint16_t rm_id, uint16_t version);
    // The controller's log of the subsystem (the program's standard error).
    std::string log() const;
    // The status once the controller saw the program end, and how it ended.
    std::string ended() const;
    // Awaits the end of the session (20 s) and checks that the controller
    // saw the program end with exit status status.
    void expect_end(int status);
    // Binds class class_id in group group_id, and checks that a whole answer
    // names the group, one class and that class; the offset of its error
    // record (RMI_NO_OFFSET: none) through off.
    fakehub::Buffer bind(uint16_t class_id, uint32_t group_id, uint32_t *off, int ms = 5000);
    // Sends hubd's severe asynchronous error (2610-804), which ends a
    // manager.
    bool send_severe_async_error();

    // An error record of a packet: "catalog set.number default text", and
    // the default text with its one argument put in, after "catalog
    // set.number " with source ("" without a record).
    static std::string record_at(const fakehub::Buffer &p, uint32_t off);
    static std::string rendered_at(const fakehub::Buffer &p, uint32_t off, bool source = false);

    const ManagerProgram program_;
    fakehub::FakeHubRM hub;
    fakehub::Buffer announcement;
    int pid = 0;
};

}  // namespace pv::testing

#endif
