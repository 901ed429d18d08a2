/*
 * Checks the text GetSockErrorText gives for one socket error code.
 */
#include <gtest/gtest.h>
#include "net/SyncSockException.h"
TEST(Smoke, ErrorText) { EXPECT_STREQ(GetSockErrorText(10101), "#10101   Disconnect."); }
