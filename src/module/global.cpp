// Module-level functions and the message callback.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "module/handler.h"
#include "module/registration.h"
#include "nerix.h"
#include "render/callbacks.h"

namespace {

// The one module-wide message slot: None or a callable. It is read and replaced only with the
// interpreter lock held; the flag lets messages be dropped without taking the lock when nobody
// listens.
py::object& messageSlot() {
    // The slot is reached only through this function, so the trampoline and onMessage always read
    // and write the same object.
    static auto* slot = new py::object(py::none());  // outlives the interpreter
    return *slot;
}
// Read by native threads without the interpreter lock. Only onMessage sets it, after the slot has
// been replaced, so a true value means a callable was already in place when the flag was set.
std::atomic<bool> slotFilled{false};

// The library may call this from any thread. The cheap flag check comes first, then the lock.
// GilAcquire comes back empty once the interpreter is finishing or the callback entrance is
// closed, and the message is then dropped.
void logMessageTrampoline(void* /*user*/, const char* message, LogLevel_t level) {
    if (!slotFilled.load()) return;
    Nerix::LibraryCallbackScope scope;
    Nerix::GilAcquire gil;
    if (!gil) return;
    // Never lets a Python error travel into the native library.
    py::object callback = messageSlot();
    Nerix::invokeCallback(callback, "vezna.nerix message callback", Nerix::nativeText(message), level);
}

// Splits on '|'. For example, "a|b" gives ["a","b"], and "a|" gives ["a",""], because the second
// getline reads an empty name before reaching eof.
std::vector<std::string> splitDevices(const std::string& text) {
    std::vector<std::string> names;
    if (text.empty()) return names;  // no device at all, not one unnamed device
    std::istringstream stream(text);
    std::string name;
    while (!stream.eof()) {
        std::getline(stream, name, '|');
        names.push_back(name);
    }
    return names;
}

// A sample string shown only in the version docstring; nothing here is read from the library.
const char* exampleVersion() { return "Vezna 2026.1 (1.0.0-7c3e9a41)"; }

}  // namespace

// The package name is spliced into the docstrings so their import examples match the installed
// package.
void bindGlobal(py::module_& m, const std::string& package) {
    // py::arithmetic lets levels be compared with < and >, as the onMessage example does.
    // export_values also puts each name directly on the module.
    py::enum_<LogLevel_t>(m, "messageType", py::arithmetic(), "Enumerator for message log level")
        .value("None", None, "no type")
        .value("Debug", Debug, "Debug only ")
        .value("Info", Info, "Info only")
        .value("Warning", Warning, "Warning only")
        .value("Error", Error, "Error only")
        .value("Critcal", Critcal, "Critcal only")
        .value("All", All, "All types")
        .value("Default", Default, "Info Warning and Error")
        .export_values();

    const std::string versionDoc =
        "Gets the full version of nerix\n        \n        .. code-block:: python\n\n            from " + package +
        " import nerix\n\n            nerix.version() # e.g: \\\"" + exampleVersion() + "\\\"\n        \n        ";
    m.def(
        "version", []() { return Nerix::keptString(nerixGlobalGetVersionString()); }, versionDoc.c_str());

    const std::string initDoc =
        "Initialize nerix\n\n        Call this to initialize nerix, You can enable OpenCL here and choose the OpenCL device by its name\n"
        "        \n        To retrieve your opencl device(s) name(s) and use the first in the list proceed as follow:\n\n"
        "        .. code-block:: python\n\n            from " + package +
        " import nerix\n            \n            devices = nerix.listOpenCLDevices()\n            if len(devicename) > 0:\n"
        "                print(\"Initialize Nerix with Opencl Device: \", devicename[0])\n"
        "                nerix.init(ocl_device=devicename[0], ocl_support=True)\n            else:\n"
        "                nerix.init()\n\n        .. note::\n"
        "                Opencl is only used when post processing outputs. (image denoiser, human vision filters, ...)\n    \n        ";
    // Returns whatever the library answers; with the defaults, OpenCL is off and an empty device
    // name is passed.
    m.def(
        "init",
        [](bool oclSupport, const std::string& oclDevice) { return nerixGlobalInitialize(oclSupport, oclDevice.c_str()); },
        py::arg("ocl_support") = false, py::arg("ocl_device") = "", initDoc.c_str());

    m.def(
        "getWorkDir", []() { return Nerix::keptString(nerixGlobalGetWorkdir()); }, "Get the current working directory");

    m.def(
        "setWorkDir", [](const std::string& dir) { nerixGlobalSetWorkdir(dir.c_str()); }, py::arg("work_dir"),
        "Sets the current working directory\n        \n        Example:\n\n        .. code-block:: python\n\n"
        "            nerix.setWorkDir(\"/path/to/a/folder\")\n\n        .. warning::\n"
        "            For network rendering scene files must be on the same path relative to working directory on every node.\n"
        "        \n        ");

    const std::string onMessageDoc =
        "Sets the global message callback\n        \n        All messages sent by nerix are handle via this user defined call_back function.\n\n"
        "         * First callback string parameter is the message\n         * Second parameter is the :meth:`" + package +
        ".nerix.messageType` log level type\"\n\n        Example:\n\n        .. code-block:: python\n\n"
        "            def onMessage(msg, msg_type):\n                if msg_type > nerix.messageType.Info:\n"
        "                    #print Warning and Error only\n                    print(msg)\n\n            nerix.onMessage(onMessage)\n\n"
        "        .. note::\n\n            If a callback has already been defined, then calling :meth:`" + package +
        ".nerix.onMessage` again will\n            replace the previous one by the new one provided.\n        \n        ";
    m.def(
        "onMessage",
        [](Nerix::PyCallback<std::string, LogLevel_t> callback) {
            // Order matters: the new callable is installed and the flag updated before the old one
            // is released.
            py::object old = std::move(messageSlot());
            messageSlot() = std::move(callback.fn);
            slotFilled.store(!messageSlot().is_none());
            // Releasing here, with the lock held, means any finaliser of the old callable runs as
            // ordinary Python code.
            old = py::none();  // the previous callable goes now, with the lock held
            // The sink is registered on every call, even when None is given. With None the flag
            // stays false, so the trampoline returns at once.
            addNerixLogMessageCallbackSink(logMessageTrampoline, nullptr, "");
        },
        py::arg("call_back"), onMessageDoc.c_str());

    const std::string listDoc =
        "Get available OpenCL Devices in a list\n\n            Example:\n\n            .. code-block:: python\n\n"
        "                from " + package + " import nerix\n\n                devices = nerix.listOpenCLDevices()\n\n        ";
    m.def(
        "listOpenCLDevices",
        []() {
            // adoptLibraryString copies the text and frees it; a null answer raises logic_error
            // rather than building an empty list.
            char* text = pyNerixGlobalListOpenCLDevices();
            return splitDevices(Nerix::adoptLibraryString(text));
        },
        listDoc.c_str());
}
