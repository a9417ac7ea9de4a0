/*
 * Drives one manager program from installation to exit while the test itself plays the hub's side
 * of the session. SetUp leaves a subsystem definition and a listening hub, which start_daemon
 * needs to fill announcement and pid; expect_announced then reads that stored announcement. A bind
 * yields an answer packet and an error offset, and record_at or rendered_at turns that pair into
 * text. expect_end looks at the session first and at the controller's status second.
 */
#include "pv/testing/manager_daemon.h"

#include <gmock/gmock.h>
#include <pv/cu.h>
#include <pv/testing/cu_error.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace pv::testing {

namespace fs = std::filesystem;
using fakehub::Buffer;
using hubwire::get16;
using hubwire::get32;
using hubwire::stringAt;
using hubwire::words;

void ManagerDaemonTest::SetUp() {
    Controller::SetUp();
    fs::create_directories(fs::path(program_.installed).parent_path());
    fs::copy_file(program_.built, program_.installed, fs::copy_options::overwrite_existing);
    fs::permissions(program_.installed, fs::perms(0755));
    // The stream is a temporary, so the definition is flushed and closed when this statement ends,
    // before start_daemon can ask for the subsystem.
    std::ofstream(std::string(dov::kSubsysDir) + "/" + program_.name)
        << "program=" << program_.installed << "\nchannel=socket\n";
    fs::create_directories("/var/pv/lck");  // the node's id generator's lock
    // Listening starts here because the program announces itself as soon as start_daemon runs it.
    ASSERT_TRUE(hub.listen());
}

void ManagerDaemonTest::TearDown() {
    ctl({"stop", program_.name});
    Controller::TearDown();
}

// A failed assertion returns from this function only, leaving pid at 0 if none was set; a caller
// that must not go on wraps the call in ASSERT_NO_FATAL_FAILURE.
void ManagerDaemonTest::start_daemon() {
    start(program_.name);
    ASSERT_TRUE(hub.read_announcement(&announcement, 20000))
        << "awaited the announcement on rmsrv; the daemon's log:\n"
        << log();
    ASSERT_TRUE(hub.connect(program_.name, 0)) << hub.manager_path(program_.name, 0);
    int32_t segment = 0;
    ASSERT_TRUE(hub.identify(&segment)) << "awaited the 0x2002 answer";
    pid = pid_of(program_.name);
    ASSERT_GT(pid, 0);
}

std::string ManagerDaemonTest::log() const {
    return read_file(std::string(dov::kLogDir) + "/" + program_.name);
}

std::string ManagerDaemonTest::ended() const {
    std::string status = wait_for(program_.name, "inoperative");
    return status + ctl({"status", program_.name}).out;
}

void ManagerDaemonTest::expect_announced(uint16_t rm_id, uint16_t version) {
    std::vector<Buffer> packets = hubwire::packets(announcement);
    // Fatal, since the lines below index the first packet and read fields inside it.
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_GE(packets[0].size(), sizeof(rmi_notify_rmgr_id_t));
    EXPECT_EQ(get16(packets[0].data() + offsetof(rmi_notify_rmgr_id_t, rm_id)), rm_id);
    EXPECT_EQ(get16(packets[0].data() + offsetof(rmi_notify_rmgr_id_t, version)), version);
}

void ManagerDaemonTest::expect_end(int status) {
    EXPECT_TRUE(hub.sees_eof(20000)) << "awaited the end of the session";
    // The closing period keeps status 1 from matching "exit status 12.".
    EXPECT_THAT(ended(),
                ::testing::HasSubstr("last ended with exit status " + std::to_string(status) + "."))
        << log();
}

Buffer ManagerDaemonTest::bind(uint16_t class_id, uint32_t group_id, uint32_t *off, int ms) {
    // The checks here are EXPECT because gtest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(hub.send(hubwire::message({hubwire::group(
        {hubwire::rmcp()}, {hubwire::command(RMI_CMD_BIND_RCCP, words({1, class_id}))}, 0,
        group_id)})));
    Buffer p;
    EXPECT_TRUE(hub.next_response(&p, ms)) << "awaited the answer to the bind";
    *off = RMI_NO_OFFSET;
    // The last field read is the four-byte error offset at 44, so 48 bytes is the least that holds
    // it; a shorter answer goes back with off still at RMI_NO_OFFSET.
    if (p.size() < 48) return p;
    EXPECT_EQ(fakehub::response(p).group_id, group_id);
    EXPECT_EQ(get32(p.data() + 36), 1u);
    EXPECT_EQ(hubwire::get16(p.data() + 40), class_id);
    *off = get32(p.data() + 44);
    return p;
}

bool ManagerDaemonTest::send_severe_async_error() {
    return hub.send(hubwire::message({hubwire::severe_async_error()}));
}

std::string ManagerDaemonTest::record_at(const Buffer &p, uint32_t off) {
    if (off == RMI_NO_OFFSET || off + RMI_ERROR_RECORD_MIN > p.size()) return "";
    rmi_error_data_t e;
    std::memcpy(&e, p.data() + off, sizeof e);
    return stringAt(p, e.cat_offset) + " " + std::to_string(e.msg_set) + "." +
           std::to_string(e.msg_num) + " " + stringAt(p, e.default_offset);
}

std::string ManagerDaemonTest::rendered_at(const Buffer &p, uint32_t off, bool source) {
    if (off == RMI_NO_OFFSET || off + RMI_ERROR_RECORD_MIN > p.size()) return "";
    rmi_error_data_t e;
    std::memcpy(&e, p.data() + off, sizeof e);
    std::string catalog = stringAt(p, e.cat_offset), text = stringAt(p, e.default_offset);
    // The call below passes exactly one argument, so a record with two gives "arguments: 2"
    // instead of a message.
    if (e.arg_count != 1) return "arguments: " + std::to_string(e.arg_count);
    // The word at off + 32 is itself a packet offset, that of the argument's string: for a record
    // at 48 it is read at 80.
    std::string argument = stringAt(p, get32(p.data() + off + 28 + 4));
    cu_error_t *error = nullptr;
    cu_pkg_error_1(&error, static_cast<int>(e.error_id), nullptr, catalog.c_str(),
                   static_cast<int>(e.msg_set), static_cast<int>(e.msg_num), text.c_str(),
                   argument.c_str());
    // The text is taken into a string of its own before the error is released.
    std::string s = message_text(error);
    cu_rel_error_1(error);
    if (!source) return s;
    return catalog + " " + std::to_string(e.msg_set) + "." + std::to_string(e.msg_num) + " " + s;
}

}  // namespace pv::testing
