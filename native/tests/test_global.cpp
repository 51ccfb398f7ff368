/*
 * Checks the library's global entry points: the version string's shape, that the working directory
 * is kept and a null update ignored, that no OpenCL devices are listed and OpenCL start-up is
 * refused, and that one sink registered twice is called once per message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/internal.h"
#include "nerix.h"

namespace {
std::atomic<int> delivered{0};
// Atomic because the message that reaches it is logged from a separate thread.
void countingSink(void*, const char*, LogLevel_t) { ++delivered; }
}  // namespace

TEST(Global, VersionHasProductYearAndBuild) {
    std::string v = nerixGlobalGetVersionString();
    EXPECT_EQ(v.rfind("Vezna ", 0), 0u);
    EXPECT_NE(v.find('('), std::string::npos);
    EXPECT_NE(v.find('-'), std::string::npos);
}

TEST(Global, WorkdirIsKeptByTheLibrary) {
    nerixGlobalSetWorkdir("/tmp/somewhere");
    EXPECT_STREQ(nerixGlobalGetWorkdir(), "/tmp/somewhere");
    nerixGlobalSetWorkdir(nullptr);  // ignored
    EXPECT_STREQ(nerixGlobalGetWorkdir(), "/tmp/somewhere");
}

TEST(Global, NoOpenCLDevicesAndOpenCLRefused) {
    char* list = pyNerixGlobalListOpenCLDevices();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "");
    freeCharArray(list);
    EXPECT_TRUE(nerixGlobalInitialize(false, ""));
    EXPECT_FALSE(nerixGlobalInitialize(true, "gpu0"));
}

TEST(Global, SameSinkRegisteredTwiceDeliversOnce) {
    delivered = 0;
    addNerixLogMessageCallbackSink(countingSink, nullptr, "");
    addNerixLogMessageCallbackSink(countingSink, nullptr, "");
    std::thread([] { nerix::log(Info, "hello"); }).join();
    EXPECT_EQ(delivered.load(), 1);
}
