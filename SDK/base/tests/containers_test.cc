#include <gtest/gtest.h>
#include <pv/dev.h>
TEST(Containers, Empty) {
    CEqualitySequenceV1 s;
    CEqualitySequenceV1::Cursor c;
    EXPECT_FALSE(s.locate(nullptr, c));
}
