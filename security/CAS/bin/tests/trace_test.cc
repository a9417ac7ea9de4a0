// The daemon's "_CAS" records read as text: a refused plaintext leaves its
// record in the trace file, and tracefmt prints it through the template
// the build makes for the component.
#include <gtest/gtest.h>
#include <pv/tr.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <pv/testing/run.h>

#include "hba.h"
#include "pvcasd_unit.h"

namespace {

TEST(CasTrace, ARefusalPrintsAsText) {
    char dir[] = "/tmp/cas_trace.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/trace";
    ASSERT_EQ(tr_set_trace_levels_1("_CAS:*=1"), 0);
    cas__trace_register();
    ASSERT_EQ(tr_set_filename_1(file.c_str()), 0);
    unsigned char junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sec_buffer_desc in{static_cast<pv_int32_t>(sizeof junk), junk};
    hba_encdata_t e{};
    const char *why = nullptr;
    EXPECT_NE(hba__read_plaintext(&in, &e, &why), 0);
    hba_release_encdata(&e);
    ASSERT_NE(why, nullptr);
    ASSERT_EQ(tr_set_filename_1(""), 0);
    EXPECT_EQ(tr_unregister_component_1("_CAS"), 0);

    pv::testing::RunResult r = pv::testing::run({TRACEFMT, "-t", PV_TRACE_TEMPLATE_DIR, file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(" _CAS trace.cc: refused credentials refused: plaintext " +
                         std::string(why) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("id=0x"), std::string::npos) << r.out;
    unlink(file.c_str());
    rmdir(dir);
}

}  // namespace
