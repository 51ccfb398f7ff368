// Global set-up of the renderer library: initialisation, version, working directory, OpenCL
// devices and the log sink.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "../common/internal.h"
#include "internal_nerix.h"
#include "nerix.h"

namespace {

nerix::Mutex& globalMutex() {
    static auto* m = new nerix::Mutex();  // never destroyed: used by threads still running at exit
    return *m;
}

std::string& openclDevices() {
    static std::string devices;  // no OpenCL device on this platform
    return devices;
}

}  // namespace

namespace nerix {
void setOpenCLDeviceText(const std::string& text) {
    nerix::Guard g(globalMutex());
    openclDevices() = text;
}
}  // namespace nerix

extern "C" {

NERIX_API bool nerixGlobalInitialize(bool ocl_support, const char* ocl_device) {
    nerix::workingDirectory();  // fixes the working directory at the current one unless set
    nerix::Guard g(globalMutex());
    if (!ocl_support) return true;
    std::string wanted = ocl_device ? ocl_device : "";
    // OpenCL is only accepted for a device that exists.
    std::string list = openclDevices();
    size_t start = 0;
    while (!list.empty() && start <= list.size()) {
        size_t bar = list.find('|', start);
        std::string name = list.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (!name.empty() && (wanted.empty() || name == wanted)) return true;
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    nerix::log(Warning, "OpenCL requested but no device \"" + wanted + "\" is available; running without OpenCL");
    return false;
}

NERIX_API const char* nerixGlobalGetVersionString(void) { return NERIX_VERSION_TEXT; }

NERIX_API const char* nerixGlobalGetWorkdir(void) {
    static thread_local std::string copy;
    copy = nerix::workingDirectory();
    return copy.c_str();
}

NERIX_API void nerixGlobalSetWorkdir(const char* path) {
    if (!path) return;
    nerix::setWorkingDirectory(path);
}

NERIX_API char* pyNerixGlobalListOpenCLDevices(void) {
    nerix::Guard g(globalMutex());
    return nerix::makeText(openclDevices());
}

NERIX_API void addNerixLogMessageCallbackSink(nerix_log_sink_t function, void* user, const char* /*text*/) {
    nerix::addSink(function, user);
}

}  // extern "C"
