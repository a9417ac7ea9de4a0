// The session reader: messages from hubd's end of a socket pair become work
// items, inline notifications are answered, and bad messages are refused.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <cstring>

#include "live_library.h"
#include "rm_fixture.h"
#include "session.h"

namespace {

using hubwire::Buffer;
using hubwire::counted;
using hubwire::group;
using hubwire::message;
using hubwire::notify_word;
using rmtest::LiveLibrary;
using rmtest::u32;

// The smallest useful message: one 24-byte packet, 48 bytes in all. The cases below that cut or
// damage a message count on these sizes.
Buffer hello() { return message({notify_word(RMI_NOTIFY_CLIENT_ID, 1)}); }

// The 44-byte answer to 0x1001: message header and 0x2002 without a segment.
Buffer shmseg_answer() {
    // Bytes not set below stay 0 and matter too, because the tests compare the whole buffer.
    Buffer b(44, 0);
    hubwire::put32(b.data(), 44);
    b[4] = RMI_MSG_VERSION;
    b[5] = RMI_MSG_LITTLE_ENDIAN;
    b[6] = RMI_MSG_PROTO_RM;
    hubwire::put32(b.data() + 8, 1);
    // The packet starts at 20, behind the 12 fixed bytes and one 8-byte offset entry, and its 24
    // bytes end at 44, the length in the first word.
    hubwire::put32(b.data() + 12, 20);
    hubwire::put32(b.data() + 20, RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, 24));
    hubwire::put16(b.data() + 24, RMI_NOTIFY_SHMSEG_ID_ANSWER);
    // All ones in the packet's last word stand for no segment.
    hubwire::put32(b.data() + 40, 0xFFFFFFFF);
    return b;
}

TEST(SessionReader, ClientIdAloneIsAnsweredWithTheSegmentIdAndMakesNoWork) {
    LiveLibrary lib;
    lib.on(12);
    lib.send(hello());
    Buffer got;
    ASSERT_TRUE(lib.read_message(&got)) << "awaited the 0x2002 answer";
    EXPECT_EQ(got, shmseg_answer());
    // Only the item kept for out-of-memory reports is in use.
    EXPECT_EQ(rmi_work_items_in_use(), 1u);
    // The reader sets the identifier on its own thread, so it is read under the session's mutex.
    pthread_mutex_lock(&rmi_session.mutex);
    EXPECT_EQ(rmi_session.client_id, 1);
    pthread_mutex_unlock(&rmi_session.mutex);
}

TEST(SessionReader, WorkBeforeTheClientIdIsRefusedWhole) {
    LiveLibrary lib;
    lib.on(12);
    // A dispatcher and a method for enumerate are ready, so the group would run if it were
    // accepted. The dispatcher is also what delivers the AsyncError.
    lib.start_dispatchers(1);
    lib.send(message({group({hubwire::rccp(2)}, {hubwire::command(RMI_CMD_ENUM_RSRCS)})}));
    ASSERT_TRUE(lib.wait_async(1)) << "awaited AsyncError";
    EXPECT_EQ(lib.async_ids()[0], RM_EINTERNAL);
    // Identified now, a marker group runs, and it is the only call.
    lib.send(hello());
    Buffer got;
    ASSERT_TRUE(lib.read_message(&got));
    // The marker goes to class 5 and the refused group to class 2, so the class in the one
    // recorded call tells them apart.
    lib.send(message({group({hubwire::rccp(5)}, {hubwire::command(RMI_CMD_ENUM_RSRCS)})}));
    ASSERT_TRUE(lib.wait_calls(1));
    // Stopping first lets any further call show up before the count is checked.
    lib.stop();
    ASSERT_EQ(lib.calls().size(), 1u);
    EXPECT_EQ(lib.calls()[0].target.class_id, 5);
}

TEST(SessionReader, OnlyClientIdOneIsAccepted) {
    LiveLibrary lib;
    lib.start_dispatchers(1);
    lib.send(message({notify_word(RMI_NOTIFY_CLIENT_ID, 2)}));
    ASSERT_TRUE(lib.wait_async(1));
    EXPECT_EQ(lib.async_ids()[0], RM_EINTERNAL);
    pthread_mutex_lock(&rmi_session.mutex);
    // The refused identifier must leave no trace: 0 means that the session is still without a
    // client.
    EXPECT_EQ(rmi_session.client_id, 0);
    pthread_mutex_unlock(&rmi_session.mutex);
    // The first answer on the stream is the one to the valid identifier.
    lib.send(hello());
    Buffer got;
    ASSERT_TRUE(lib.read_message(&got));
    EXPECT_EQ(got, shmseg_answer());
}

TEST(SessionReader, MessagesAreReadByTheirLengthWhateverTheWrites) {
    LiveLibrary lib;
    Buffer two = hello();
    Buffer second = hello();
    two.insert(two.end(), second.begin(), second.end());
    // Split: 3 bytes, then the rest of the first and part of the second.
    lib.send(Buffer(two.begin(), two.begin() + 3));
    lib.send(Buffer(two.begin() + 3, two.begin() + 30));
    lib.send(Buffer(two.begin() + 30, two.end()));
    // The writer may batch both answers into one message.
    const Buffer answer = shmseg_answer();
    // The bare 24-byte packet without its message header, since a batched answer has a different
    // header and other offsets.
    const Buffer packet(answer.begin() + 20, answer.end());
    size_t packets = 0;
    // Counts packets, not messages: two answers may come as two messages of one packet or as one
    // message of two.
    while (packets < 2) {
        Buffer got;
        ASSERT_TRUE(lib.read_message(&got)) << "awaited the answer to message " << packets + 1;
        uint32_t n = u32(got.data() + 8);
        ASSERT_GE(n, 1u);
        for (uint32_t i = 0; i < n; ++i) {
            // Offset entries are 8 bytes apart from byte 12 on, so packet 0 has its offset at 12
            // and packet 1 at 20.
            uint32_t off = u32(got.data() + 12 + 8 * i);
            // Checked with ASSERT because the next line would read beyond the buffer if the offset
            // were too large.
            ASSERT_LE(off + packet.size(), got.size());
            EXPECT_EQ(Buffer(got.begin() + off, got.begin() + off + packet.size()), packet);
        }
        packets += n;
    }
    EXPECT_EQ(packets, 2u);
}

TEST(SessionReader, TwoTargetsRunTheGroupsCommandsInOrder) {
    LiveLibrary lib;
    lib.on(12);
    lib.start_dispatchers(2);
    using hubwire::command;
    lib.send(message({notify_word(RMI_NOTIFY_CLIENT_ID, 1),
                      group({hubwire::rccp(2), hubwire::rccp(5)},
                            {command(RMI_CMD_ENUM_RSRCS), command(RMI_CMD_ENUM_RSRCS),
                             command(RMI_CMD_ENUM_RSRCS)})}));
    ASSERT_TRUE(lib.wait_calls(6)) << "awaited 2 x 3 calls";
    lib.stop();
    std::vector<uint32_t> a, b;
    for (const rmtest::Call &c : lib.calls()) {
        EXPECT_EQ(c.work_type, 12u);
        (c.target.class_id == 2 ? a : b).push_back(c.cmd_index);
    }
    EXPECT_EQ(a, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(b, (std::vector<uint32_t>{0, 1, 2}));
}

// Messages refused as a whole: each reaches AsyncError and runs nothing.
TEST(SessionReader, InconsistentMessagesAreRefused) {
    struct Case {
        const char *what;
        std::function<Buffer()> make;
        // When false, the session must survive the refusal and answer another identifier.
        bool ends = false;  // a bound broken: the session ends too
    };
    using hubwire::command;
    const Case cases[] = {
        {"command index equal to the count",
         [] { return message({group({hubwire::rccp(2, 1)}, {command(RMI_CMD_ENUM_RSRCS)})}); },
         true},
        {"unknown packet kind",
         [] {
             Buffer p = notify_word(RMI_NOTIFY_CLIENT_ID, 1);
             // Puts 7 in the kind byte and keeps the right length of 24, so nothing but the kind
             // can be the reason for the refusal.
             hubwire::put32(p.data(), (7u << 24) | 24);
             return message({p});
         }},
        {"command without a work type",
         [] { return message({group({hubwire::rccp(2)}, {command(0x4022)})}); }},
        {"target kind above 3",
         [] {
             // The first value is the target kind; 4 is one more than the highest accepted.
             return message({group({{4, 0, 2, 0, 0}}, {command(RMI_CMD_ENUM_RSRCS)})});
         }},
        {"work type not allowed for the target",
         [] { return message({group({hubwire::rmcp()}, {command(RMI_CMD_ENUM_RSRCS)})}); }},
        {"packet beyond the message",
         [] {
             Buffer m = hello();
             hubwire::put32(m.data() + 12, 40);  // 24 bytes from 40 pass the end at 48
             return m;
         },
         true},
        {"packet count beyond the message",
         [] {
             Buffer m = hello();
             // A thousand offset entries of 8 bytes would need 8000 bytes, while the message has
             // 48.
             hubwire::put32(m.data() + 8, 1000);
             return m;
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a library of its own, so reports, calls and an ended session do not carry
        // over to the next.
        LiveLibrary lib;
        lib.on(12);
        lib.start_dispatchers(1);
        // Identifies the client first; otherwise every case with work in it would be refused for
        // the missing identifier instead of its own fault.
        lib.send(hello());
        Buffer got;
        ASSERT_TRUE(lib.read_message(&got));
        lib.send(c.make());
        ASSERT_TRUE(lib.wait_async(1));
        EXPECT_EQ(lib.async_ids()[0], RM_EINTERNAL);
        if (c.ends) {
            EXPECT_TRUE(lib.peer_sees_eof()) << "awaited the end of the session";
        } else {
            // A new answer shows that the reader found the start of the next message after the
            // refused one.
            lib.send(hello());
            ASSERT_TRUE(lib.read_message(&got)) << "the session goes on";
        }
        lib.stop();
        EXPECT_TRUE(lib.calls().empty());
    }
}

TEST(SessionReader, AnImpossibleLengthEndsTheSession) {
    // Nothing at all, a length too short for a message, and one byte more than the largest
    // accepted length.
    for (uint32_t length : {0u, 19u, uint32_t{RMI_MSG_MAX_LENGTH} + 1}) {
        SCOPED_TRACE(length);
        LiveLibrary lib;
        lib.start_dispatchers(1);
        // Only the length word is sent, so the reader must refuse on that alone and not wait for a
        // body that never comes.
        Buffer b(4, 0);
        hubwire::put32(b.data(), length);
        lib.send(b);
        EXPECT_TRUE(lib.peer_sees_eof()) << "awaited the end of the session";
        ASSERT_TRUE(lib.wait_async(1));
        EXPECT_EQ(lib.async_ids()[0], RM_EINTERNAL);
    }
}

TEST(SessionReader, LossInTheMiddleOfAMessageEndsTheSession) {
    LiveLibrary lib;
    lib.on(12);
    Buffer m = message({notify_word(RMI_NOTIFY_CLIENT_ID, 1),
                        group({hubwire::rccp(2)}, {hubwire::command(RMI_CMD_ENUM_RSRCS)})});
    // The length word is whole and announces more than these 30 bytes, so the reader is left
    // waiting for the rest.
    lib.send(Buffer(m.begin(), m.begin() + 30));
    // Closes only the sending direction. The receiving one stays open, so that the test can still
    // see the library end its side.
    shutdown(lib.peer(), SHUT_WR);
    EXPECT_TRUE(lib.peer_sees_eof()) << "awaited the library's end of the session";
    lib.stop();
    EXPECT_TRUE(lib.calls().empty());
}

}  // namespace

namespace {

// hubd lays packets end to end: after a 20-byte notification the command
// group packet starts 4 bytes off the boundary its values need.
TEST(SessionReader, PacketsOffTheBoundaryAreMovedOntoIt) {
    // Two offset entries make the head 32 bytes. The notification takes 32 to 51 and the group 52
    // to 91; 52 is 4 past a multiple of 8.
    const uint32_t head = 16 + 8 * 2, notifyLen = 20, groupLen = 40;
    uint32_t length = head + notifyLen + groupLen;
    rmi_msg_buf_t *m = rmi_alloc_msg_buf(length);
    ASSERT_NE(m, nullptr);
    // The test holds the one reference. After the call it releases only the buffer that was
    // returned.
    m->refs.store(1);
    uint8_t *p = m->msg;
    p[4] = RMI_MSG_VERSION;
    hubwire::put32(p + 8, 2);
    hubwire::put32(p + 12, head);
    hubwire::put32(p + 20, head + notifyLen);
    hubwire::put32(p + head, RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, notifyLen));
    // The notification is filled with 4 to 19 and the group with 104 to 139, so no byte value
    // occurs in both and a packet copied to the wrong place shows.
    for (uint32_t i = 4; i < notifyLen; ++i) p[head + i] = static_cast<uint8_t>(i);
    hubwire::put32(p + head + notifyLen, RMI_PKT_WORD0(RMI_PKT_CMDGRP, groupLen));
    for (uint32_t i = 4; i < groupLen; ++i) p[head + notifyLen + i] = static_cast<uint8_t>(100 + i);
    // Both packets are saved before the call, because the test does not look into m again
    // afterwards.
    std::vector<uint8_t> notify(p + head, p + head + notifyLen);
    std::vector<uint8_t> grp(p + head + notifyLen, p + length);

    rmi_msg_buf_t *a = rmi_align_client_msg(m);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a, m) << "a copy";
    uint32_t off0 = 0, off1 = 0;
    std::memcpy(&off0, a->msg + 12, 4);
    std::memcpy(&off1, a->msg + 20, 4);
    EXPECT_EQ(off0, head);
    // The notification's 20 bytes are rounded up to 24, so the group moves from 52 to 56.
    EXPECT_EQ(off1, head + 24) << "the next boundary after the notification";
    // Tests the address in memory and not just the offset: 56 is a multiple of 8, but the buffer's
    // own start must be aligned as well.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a->msg + off1) % 8, 0u);
    EXPECT_EQ(std::vector<uint8_t>(a->msg + off0, a->msg + off0 + notifyLen), notify);
    EXPECT_EQ(std::vector<uint8_t>(a->msg + off1, a->msg + off1 + groupLen), grp);
    uint32_t total = 0;
    std::memcpy(&total, a->msg, 4);
    EXPECT_EQ(total, a->length);
    // 32 + 24 + 40 makes 96, the old 92 plus 4 bytes of padding. The length word in the message
    // must agree with the buffer's own length.
    EXPECT_EQ(a->length, head + 24 + groupLen);
    uint32_t count = 0;
    std::memcpy(&count, a->msg + 8, 4);
    EXPECT_EQ(count, 2u);
    // An aligned message is kept as it is.
    EXPECT_EQ(rmi_align_client_msg(a), a);
    rmi_release_msg_buf(a);
}

}  // namespace
