// The class events of ZEL.ServiceEvent end to end: a client registers
// ResourceDefined and ResourceUndefined through hubd, ZEL.ServiceRMd reports
// them on define and undefine, and hubd delivers them to the client's
// callbacks. Every wait is bounded and says what it awaited.
#include <poll.h>

#include <mutex>
#include <string>
#include <vector>

#include "service_hubd.h"

namespace {

// What the callbacks saw, in order: the class, the attribute and the error.
struct Seen {
    std::mutex m;
    std::vector<std::string> events;
};

void on_class_event(mc_sess_hndl_t, mc_class_event_t *e, void *token) {
    auto *s = static_cast<Seen *>(token);
    std::string what = e->mc_class_name != nullptr ? e->mc_class_name : "(no class)";
    what += " ";
    what += e->mc_attr_count > 0 && e->mc_attrs[0].mc_at_name != nullptr ? e->mc_attrs[0].mc_at_name
                                                                         : "(no attribute)";
    if (e->mc_error.mc_errnum != 0) what += " error " + std::to_string(e->mc_error.mc_errnum);
    {
        std::lock_guard<std::mutex> lock(s->m);
        s->events.push_back(what);
    }
    mc_free_response_1(e);
}

class ServiceClassEvents : public ServiceHubdTest {
  protected:
    // Registers the class event on attr; "" on success.
    std::string reg(const char *attr) {
        mc_reg_rsp_t *rsp = nullptr;
        mc_sess_hndl_t s = hub_.session();
        if (hub_.within(
                [&] {
                    return mc_reg_class_event_bp_1(s, &rsp, 0, "ZEL.ServiceEvent", nullptr, 0, attr,
                                                   nullptr, on_class_event, &seen_);
                },
                std::string("the registration of ") + attr) != 0)
            return std::string("registration of ") + attr + ": " + hub_.last_error();
        std::string out;
        if (rsp == nullptr) return std::string("no answer to the registration of ") + attr;
        if (rsp->mc_error.mc_errnum != 0)
            out = std::string("registration of ") + attr + ": " +
                  pv::testing::errnum_text(rsp->mc_error);
        mc_free_response_1(rsp);
        return out;
    }

    // Delivers the session's events until n have come, within 30 s.
    std::string dispatch_until(size_t n) {
        mc_sess_hndl_t s = hub_.session();
        pv_int32_t fd = -1;
        if (mc_get_descriptor_1(s, &fd) != 0) return "the session's descriptor";
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard<std::mutex> lock(seen_.m);
                if (seen_.events.size() >= n) break;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT);
        }
        mc_free_descriptor_1(s, fd);
        std::lock_guard<std::mutex> lock(seen_.m);
        if (seen_.events.size() >= n) return "";
        return "class event " + std::to_string(n) + " (seen " +
               std::to_string(seen_.events.size()) + ")";
    }

    // Delivers what the session holds already, without waiting.
    std::string drain() {
        mc_sess_hndl_t s = hub_.session();
        pv_int32_t fd = -1;
        if (mc_get_descriptor_1(s, &fd) != 0) return "the session's descriptor";
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 0) == 1) mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT);
        mc_free_descriptor_1(s, fd);
        return "";
    }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(seen_.m);
        return seen_.events;
    }

    Seen seen_;
};

TEST_F(ServiceClassEvents, DefineAndUndefineReachTheRegisteredClient) {
    ASSERT_EQ(reg("ResourceDefined"), "");
    ASSERT_EQ(reg("ResourceUndefined"), "");
    NodeValue event("B1000001");
    pv_resource_handle_t h{};
    ASSERT_EQ(define(event, &h), "");
    ASSERT_EQ(dispatch_until(1), "");
    EXPECT_EQ(events(), std::vector<std::string>{"ZEL.ServiceEvent ResourceDefined"});

    ASSERT_EQ(hub_.undefine(h), "");
    ASSERT_EQ(dispatch_until(2), "");
    // Exactly one of each, in order: a registration alone reports nothing,
    // and each occurrence is consumed by its one event.
    EXPECT_EQ(events(), (std::vector<std::string>{"ZEL.ServiceEvent ResourceDefined",
                                                  "ZEL.ServiceEvent ResourceUndefined"}));

    // A second resource: the occurrences keep coming after the first pair.
    NodeValue other("B1000002");
    ASSERT_EQ(define(other, &h), "");
    ASSERT_EQ(dispatch_until(3), "");
    EXPECT_EQ(events().back(), "ZEL.ServiceEvent ResourceDefined");
}

// A define the manager refuses made no resource: it reports no
// ResourceDefined, and the next define's event is the only one.
TEST_F(ServiceClassEvents, ARefusedDefineReportsNothing) {
    ASSERT_EQ(reg("ResourceDefined"), "");
    NodeValue shortElement("B1000001");
    shortElement.sd->element_count = 26;  // a Nodes element needs its 27 fields
    std::string refused = define(shortElement, nullptr);
    EXPECT_NE(refused.find("answered 65556 "), std::string::npos) << refused;
    shortElement.sd->element_count = 27;
    NodeValue event("B1000002");
    ASSERT_EQ(define(event, nullptr), "");
    ASSERT_EQ(dispatch_until(1), "");
    // The manager answers in order and hubd forwards in order: once the
    // enumeration is answered, an event of the refused define is here.
    std::vector<pv_resource_handle_t> handles;
    ASSERT_EQ(hub_.enumerate("ZEL.ServiceEvent", &handles), "");
    EXPECT_EQ(handles.size(), 1u);
    ASSERT_EQ(drain(), "");
    EXPECT_EQ(events(), std::vector<std::string>{"ZEL.ServiceEvent ResourceDefined"});
}

}  // namespace
