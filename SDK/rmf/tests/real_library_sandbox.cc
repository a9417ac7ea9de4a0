// The framework over the real resource manager library, served by the
// scripted fake hub: a manager on RMRmcpV1 with one class and one resource
// started through the framework, the class and the resource bound by the
// hub, a command answered by the resource's own operation as bytes on the
// wire, and the framework's termination ending the session.
#include <gtest/gtest.h>

#include <unistd.h>

#include <pv/rmf.h>
#include <pv/testing/fakehub_rm.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "rm_fixture.h"

namespace {

using fakehub::FakeHubRM;
using hubwire::Buffer;
using hubwire::command;
using hubwire::get32;
using hubwire::group;
using hubwire::message;

const char kManager[] = "ZEL.TestRM";
constexpr uint16_t kClass = 5;
// The value the resource answers for an attribute id: only its own
// operation knows it.
constexpr pv_int32_t valueOf(pv_uint32_t id) { return static_cast<pv_int32_t>(0x5EED00 + id); }

Buffer words(std::initializer_list<uint32_t> w) {
    Buffer b;
    for (uint32_t v : w) hubwire::append(b, v);
    return b;
}

class Resource : public RMRcpV1 {
  public:
    Resource(const pv_resource_handle_t *h, RMRccpV1 *c) : RMRcpV1(h, c, 0) {}
    void getAttributeValues(RMAttributeValueResponseV1 *r, pv_uint32_t *ids,
                            pv_uint32_t n) override {
        ++calls;
        for (pv_uint32_t i = 0; i < n; ++i) {
            // Id 99 fails half-way: what is answered stays, the rest is the
            // framework's to answer.
            if (ids[i] == 99) throw std::runtime_error("attribute 99 is unreadable");
            rm_attribute_value v{ids[i], PV_INT32, {}};
            v.rm_value.val_int32 = valueOf(ids[i]);
            r->attributeValueResponse(&v, 1);
        }
        r->responseComplete();
    }
    ~Resource() override { ++destroyed; }
    std::atomic<int> calls{0};
    static inline std::atomic<int> destroyed{0};
};

class Manager : public RMRmcpV1 {
  public:
    Manager() : RMRmcpV1(kManager, 1) {}
    ~Manager() override { cleanup(); }
};

pv_resource_handle_t handleOf(uint32_t seed) {
    return {kClass, {seed, seed + 1, seed + 2, seed + 3}};
}
Buffer bytesOf(const pv_resource_handle_t &h) {
    Buffer b;
    hubwire::append(b, h);
    return b;
}

class RealLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "runs in the sandbox";
        ASSERT_TRUE(
            rmtest::write_node_files(rmtest::database({{kManager, 3}}, {{"ZEL.Real", kClass, 3}})));
        ASSERT_TRUE(hub.listen());
        cu_assume_utf8_1();
    }

    // A test that stops half-way still ends the library.
    void TearDown() override { delete manager; }

    // rm_init through the framework, two dispatch threads, the hub's session.
    void start() {
        Resource::destroyed = 0;
        manager = new Manager;
        rccp = new RMRccpV1("ZEL.Real", RM_OBJECT_BASIC, manager);
        ASSERT_EQ(rccp->getResourceClassId(), kClass) << "the class id from the real database";
        pv_resource_handle_t h = handleOf(0x100);
        resource = new Resource(&h, rccp);
        manager->start(nullptr);
        manager->start(nullptr);
        Buffer announcement;
        ASSERT_TRUE(hub.read_announcement(&announcement)) << "awaited the invitation on rmsrv";
        ASSERT_TRUE(hub.connect(kManager, 0)) << hub.manager_path(kManager, 0);
        int32_t segment = 0;
        ASSERT_TRUE(hub.identify(&segment)) << "awaited the 0x2002 answer";
    }

    // Binds the class and the resource; false when the resource was not
    // bound, else its token (the library's slot, 0 for the first) in token.
    bool bind(uint32_t *token) {
        EXPECT_TRUE(hub.send(message(
            {group({hubwire::rmcp()}, {command(RMI_CMD_BIND_RCCP, words({1, kClass}))}, 0, 1)})));
        Buffer p;
        EXPECT_TRUE(hub.next_response(&p)) << "awaited the bind of the class";
        EXPECT_EQ(get32(p.data() + 36), 1u);
        EXPECT_EQ(hubwire::get16(p.data() + 40), kClass);
        EXPECT_EQ(get32(p.data() + 44), RMI_NO_OFFSET) << "bound without an error";
        EXPECT_NE(rccp->getLibraryToken(), nullptr);
        Buffer body = words({1});
        Buffer h = bytesOf(resource->getResourceHandle()[0]);
        body.insert(body.end(), h.begin(), h.end());
        hubwire::append(body, uint32_t{0xD0});
        EXPECT_TRUE(hub.send(
            message({group({hubwire::rccp(kClass)}, {command(RMI_CMD_BIND_RCP, body)}, 0, 2)})));
        EXPECT_TRUE(hub.next_response(&p)) << "awaited the bind of the resource";
        EXPECT_EQ(p.size(), 80u);
        EXPECT_EQ(get32(p.data() + 36), 1u);
        if (p.size() < 80 || get32(p.data() + 36) != 1) return false;
        EXPECT_EQ(std::memcmp(p.data() + 40, h.data(), h.size()), 0) << "the handle comes back";
        EXPECT_EQ(get32(p.data() + 68), 0xD0u) << "the daemon's word comes back";
        EXPECT_EQ(get32(p.data() + 72), RMI_NO_OFFSET) << "bound without an error";
        EXPECT_TRUE(resource->isBoundTo());
        EXPECT_EQ(resource->getRefCount(), 2u) << "the creator's and the binding's";
        *token = get32(p.data() + 64);
        return get32(p.data() + 72) == RMI_NO_OFFSET;
    }

    // Asks the resource for the attributes; the response packet.
    Buffer getAttributes(uint32_t token, const std::vector<uint32_t> &ids, uint32_t groupId) {
        Buffer body = words({static_cast<uint32_t>(ids.size())});
        for (uint32_t id : ids) hubwire::append(body, id);
        EXPECT_TRUE(
            hub.send(message({group({hubwire::rcp(kClass, token)},
                                    {command(RMI_CMD_GET_ATTR_VALUES, body)}, 0, groupId)})));
        Buffer p;
        EXPECT_TRUE(hub.next_response(&p)) << "awaited the attribute values";
        return p;
    }

    FakeHubRM hub;
    Manager *manager = nullptr;
    RMRccpV1 *rccp = nullptr;
    Resource *resource = nullptr;
};

TEST_F(RealLibrary, TheResourcesOperationAnswersTheHubAndTheEndClosesTheSession) {
    start();
    uint32_t token = 0;
    ASSERT_TRUE(bind(&token));

    Buffer p = getAttributes(token, {2, 0, 7}, 0x31);
    fakehub::Response r = fakehub::response(p);
    EXPECT_EQ(r.code, RMI_CMD_GET_ATTR_VALUES);
    EXPECT_EQ(r.group_id, 0x31u);
    EXPECT_TRUE(r.flags & RMI_RSP_FINAL);
    EXPECT_EQ(r.target.rsrc_token, token);
    EXPECT_EQ(resource->calls.load(), 1);
    ASSERT_EQ(p.size(), RMI_RSP_ATTR_VALUE_SIZE(3));
    ASSERT_EQ(get32(p.data() + 44), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const uint8_t *e = p.data() + 48 + sizeof(rmi_rsp_attr_value_entry_t) * i;
        uint32_t id = std::vector<uint32_t>{2, 0, 7}[i];
        EXPECT_EQ(get32(e), id);
        EXPECT_EQ(get32(e + 4), uint32_t{PV_INT32});
        EXPECT_EQ(get32(e + 8), static_cast<uint32_t>(valueOf(id)));
        EXPECT_EQ(get32(e + 16), RMI_NO_OFFSET) << "no error";
    }

    // A deleted resource is answered by the framework for it: every item an
    // error, its operation not run.
    resource->deleteRcp();
    p = getAttributes(token, {1, 3}, 0x32);
    EXPECT_EQ(resource->calls.load(), 1) << "a deleted resource is not asked";
    ASSERT_EQ(get32(p.data() + 44), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const uint8_t *e = p.data() + 48 + sizeof(rmi_rsp_attr_value_entry_t) * i;
        EXPECT_EQ(get32(e), i == 0 ? 1u : 3u);
        EXPECT_EQ(fakehub::error_id_at(p, get32(e + 16)), uint32_t(RM_COMMON_ERROR(0xA)));
    }

    // The framework's end quiesces and ends the library (rm_term succeeds
    // only once the dispatch threads have left): the session's end unbinds
    // the class and the resource through the framework, which drops the
    // deleted resource's last reference, and the session closes.
    manager->termRMapi();
    EXPECT_EQ(manager->getLibraryToken(), nullptr);
    EXPECT_TRUE(hub.sees_eof()) << "awaited the end of the session";
    EXPECT_EQ(rccp->getLibraryToken(), nullptr) << "the session's end unbound the class";
    EXPECT_EQ(Resource::destroyed.load(), 1) << "the unbinding freed the deleted resource";
    delete manager;
    manager = nullptr;
    EXPECT_EQ(Resource::destroyed.load(), 1) << "freed once";
}

TEST_F(RealLibrary, AnOperationThatThrowsIsAnsweredOnTheWireForEveryItemLeft) {
    start();
    uint32_t token = 0;
    ASSERT_TRUE(bind(&token));
    cu_error_t *mapped = RMMapExceptionToErrorV1(std::runtime_error("attribute 99 is unreadable"));
    ASSERT_NE(mapped, nullptr);
    const uint32_t want = static_cast<uint32_t>(mapped->cu_error_id);
    cu_rel_error_1(mapped);
    ASSERT_NE(want, 0u);

    Buffer p = getAttributes(token, {4, 99, 6}, 0x41);
    fakehub::Response r = fakehub::response(p);
    EXPECT_EQ(r.code, RMI_CMD_GET_ATTR_VALUES);
    EXPECT_EQ(r.group_id, 0x41u);
    EXPECT_TRUE(r.flags & RMI_RSP_FINAL) << "the framework completed it";
    ASSERT_EQ(get32(p.data() + 44), 3u);
    const uint8_t *e = p.data() + 48;
    EXPECT_EQ(get32(e), 4u);
    EXPECT_EQ(get32(e + 8), static_cast<uint32_t>(valueOf(4))) << "answered before the throw";
    EXPECT_EQ(get32(e + 16), RMI_NO_OFFSET);
    for (uint32_t id : {99u, 6u}) {
        e += sizeof(rmi_rsp_attr_value_entry_t);
        SCOPED_TRACE(id);
        EXPECT_EQ(get32(e), id);
        EXPECT_EQ(fakehub::error_id_at(p, get32(e + 16)), want);
    }
    // The library goes on serving the resource.
    p = getAttributes(token, {8}, 0x42);
    ASSERT_EQ(get32(p.data() + 44), 1u);
    EXPECT_EQ(get32(p.data() + 56), static_cast<uint32_t>(valueOf(8)));
    EXPECT_EQ(resource->calls.load(), 2);
    // The end unbinds the live resource: the binding's reference goes, the
    // creator's stays until the manager's cleanup.
    manager->termRMapi();
    EXPECT_FALSE(resource->isBoundTo());
    EXPECT_EQ(resource->getRefCount(), 1u);
    EXPECT_EQ(Resource::destroyed.load(), 0);
    delete manager;
    manager = nullptr;
    EXPECT_EQ(Resource::destroyed.load(), 1);
}

}  // namespace
