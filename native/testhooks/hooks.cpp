// Test-only hooks into the stand-in libraries, loaded by the test suites through ctypes.
#include <thread>

#include "common/internal.h"
#include "nerix/internal_nerix.h"

extern "C" {

NERIX_API void nerixTest_log(int level, const char* message, bool fromOtherThread) {
    std::string text = message ? message : "";
    if (fromOtherThread) {
        std::thread([=] { nerix::log(static_cast<LogLevel_t>(level), text); }).join();
    } else {
        nerix::log(static_cast<LogLevel_t>(level), text);
    }
}

NERIX_API void nerixTest_setOpenCLDevices(const char* text) { nerix::setOpenCLDeviceText(text ? text : ""); }

NERIX_API long nerixTest_releaseCount(const char* kind) { return nerix::releaseCount(kind ? kind : ""); }
}
