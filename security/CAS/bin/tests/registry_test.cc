// The service registry: registration in the configured order and selection.
#include <gtest/gtest.h>

#include "cas_int.h"
#include "pvcasd_unit.h"

namespace {

// The test compares these handlers by address and never calls them; the different return values
// also keep their bodies from being identical.
int acqc(cas_queue_element *, sec_buffer_desc *, sec_buffer_desc *) { return 1; }
int auth(cas_queue_element *, sec_buffer_desc *, sec_buffer_desc *) { return 2; }
int acqa(cas_queue_element *, sec_buffer_desc *, sec_buffer_desc *) { return 3; }

TEST(Registry, SelectsTheFirstMatchingEntry) {
    cas_handler handlers[] = {{CAS_REQ_ACQC, acqc}, {CAS_REQ_AUTH, auth}, {CAS_REQ_ACQA, acqa}};
    cas_service hbas{CAS_SVC_HBAS, 0, 3, handlers};
    // Three names go in and two entries are expected, and the cases below want CAS_E_NOSERVICE for
    // CAS_SVC_CAIS. Listing hbas twice must not disturb the lookup of its handlers.
    const char *names[] = {"cais", "hbas", "hbas"};
    cas_registry r;
    ASSERT_EQ(cas__registry_init(&r, 3), 0);
    ASSERT_EQ(cas__register_services(&r, names, 3, &hbas), 0);
    EXPECT_EQ(r.count, 2u);
    handlers[0].handler = nullptr;  // the registry holds its own copy

    struct Case {
        pv_uint32_t service, msgtype;
        int rc;
        int (*want)(cas_queue_element *, sec_buffer_desc *, sec_buffer_desc *);
        int msg;
    } cases[] = {
        {CAS_SVC_HBAS, CAS_REQ_ACQC, 0, acqc, 0},
        {CAS_SVC_HBAS, CAS_REQ_ACQA, 0, acqa, 0},
        {CAS_SVC_HBAS, 0x78787878, CAS_E_NOREQUEST, nullptr, CAS_M_2651_012},
        {CAS_SVC_CAIS, CAS_REQ_AUTH, CAS_E_NOSERVICE, nullptr, CAS_M_2651_013},
        {0x7a7a7a7a, CAS_REQ_AUTH, CAS_E_NOSERVICE, nullptr, CAS_M_2651_013},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msgtype);
        cas_header_t req{CAS_HDR_MAGIC, 1, c.service, c.msgtype, 0, 0, 0, 0}, rep = req;
        // Starting from a real handler shows that a failed selection sets h to nullptr instead of
        // leaving it as it was.
        cas_handler_fn h = acqa;
        EXPECT_EQ(cas__select_handler(&r, &req, &rep, &h), c.rc);
        // The reply header must carry the same code that the call returned, so rep begins as a
        // plain copy of the request.
        EXPECT_EQ(rep.hdr_rcode, static_cast<pv_uint32_t>(c.rc));
        EXPECT_EQ(h, c.want);
        // A failure also leaves an error record, whose message number tells an unknown request
        // from an unknown service.
        if (c.rc) {
            cu_error_t *e = nullptr;
            cu_get_error_1(&e);
            EXPECT_EQ(e->cu_msg_num, c.msg);
            cu_rel_error_1(e);
        }
    }
    cas__registry_destroy(&r);
}

}  // namespace
