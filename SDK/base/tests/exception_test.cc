// The exceptions the runner and the heap throw: class texts and codes.
#include <gtest/gtest.h>
#include <pv/dev.h>

#include <functional>
#include <string>

namespace {

TEST(Exceptions, ClassTextsAndCodes) {
    struct Case {
        std::function<void()> thrower;
        const char *text;
        int code;
    } cases[] = {
        {[] { throw CExceptionV1(); }, "CException", 0},
        {[] { throw CExceptionV1(7); }, "CException", 7},
        {[] { throw CExceptionV1(std::string()); }, "", 0},
        {[] { throw CInvalidParameterV1(); }, "CInvalidParameter", 0},
        {[] { throw CNoMemoryV1(); }, "CNoMemory", 0},
        {[] { throw CBadStatV1(2); }, "CBadStat", 2},
        {[] { throw CBadStatfsV1(5); }, "CBadStatfs", 5},
        {[] { throw CPthreadMutexErrorV1(22); }, "CPthreadMutexError", 22},
        {[] { throw CPthreadCondErrorV1(12); }, "CPthreadCondError", 12},
        {[] { throw CPipeErrorV1(24); }, "CPipeError", 24},
        {[] { throw CForkErrorV1(11); }, "CForkError", 11},
        {[] { throw CGetpwnamErrorV1(0); }, "CGetpwnamError", 0},
        {[] { throw CWaitpidErrorV1(10); }, "CWaitpidError", 10},
        {[] { throw COpenErrorV1(13); }, "COpenError", 13},
        {[] { throw CNoMapAFSV1(); }, "CNoMapAFS", 0},
        {[] { throw CNotRegFileV1(); }, "CNotRegFile", 0},
        {[] { throw CBadWriteV1(28); }, "CBadWrite", 28},
        {[] { throw CBadMMapV1(19); }, "CBadMMap", 19},
        {[] { throw CCommandRunningV1(); }, "CCommandRunning", 0},
        {[] { throw CCommandInvalidV1(); }, "CCommandInvalid", 0},
        {[] { throw CCommandNoUserNameV1(); }, "CCommandNoUser", 0},
    };
    for (const Case &t : cases) {
        try {
            t.thrower();
            ADD_FAILURE() << t.text << " not thrown";
        } catch (CExceptionV1 &e) {
            EXPECT_STREQ(e.what(), t.text);
            EXPECT_EQ(e.getErrorCode(), t.code) << t.text;
            // A copy keeps text and code.
            CExceptionV1 copy(e);
            EXPECT_STREQ(copy.what(), t.text);
            EXPECT_EQ(copy.getErrorCode(), t.code);
        }
    }
}

}  // namespace
