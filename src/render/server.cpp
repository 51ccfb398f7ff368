// The render server: listens for render jobs from a client renderer.
#include <pybind11/pybind11.h>

#include "module/handler.h"
#include "module/registration.h"
#include "render/callbacks.h"

namespace Nerix {

// Wraps one native server handle for Python. The constructor creates the handle as owned (borrowed
// is false) and registers the wrapper with Targets. The token it gets back is what the native side
// hands to busyChangedTrampoline, which turns it back into this wrapper.
class NerixServer : public CHandler<nerix_server_t> {
public:
    using Targets = CallbackTargets<NerixServer>;

    // Holds None until onBusyStateChange stores a callable. The trampoline reads it on each
    // busy-state change.
    py::object busyChangedCallback = py::none();
    // Comes from Targets::add in the constructor and is handed back to Targets::remove in
    // shutDown.
    void* callbackUser = nullptr;  // what the native server's callback is given

    // Creates the native server, marks it as owned and registers this wrapper, in that order. The
    // handle therefore exists before any callback token does.
    NerixServer() {
        handle = nerixServerCreate();
        borrowed = false;
        callbackUser = Targets::add(this);
    }
    // A copy would share the handle and the token, so two destructors would each try to release
    // and unregister the same server.
    NerixServer(const NerixServer&) = delete;
    // Runs shutDown, which may already have run through the atexit hook. On the second call the
    // handle is null, so only Targets::remove runs again.
    ~NerixServer() { shutDown(); }

    // Closes the native server for good: no callback reaches this wrapper afterwards.
    void shutDown() {
        // The token is dropped from Targets before the handle is touched, on every call, whether
        // or not the handle is owned.
        Targets::remove(callbackUser);
        // A borrowed handle is not released by this wrapper. Only an owned, non-null one goes
        // through the steps below.
        if (handle && !borrowed) {
            // Clears the native busy callback before release, so the release itself calls no
            // trampoline.
            nerixServerSetBusyChangedCallback(handle, nullptr, nullptr);
            if (LibraryCallbackScope::active()) {
                // Dropped inside a callback, maybe on one of this server's own threads: released
                // by the reaper, which can wait for them.
                Reaper::post([h = handle]() mutable { nerixServerRelease(&h); });
            } else {
                // Outside a library callback, the release is run here through the reaper. It gets
                // the address of the member handle rather than a copy of it.
                Reaper::runHere([this] { nerixServerRelease(&handle); });
            }
        }
        // Nulled on every path, so later calls and the destructor skip the release.
        handle = nullptr;
    }
};

namespace {
// Native-side busy callback. `user` is the callbackUser token, and deliverTo resolves it to the
// wrapper before the Python callable is run.
void busyChangedTrampoline(void* user, bool busy) {
    deliverTo<NerixServer>(user, [&](NerixServer& self) {
        // Takes a local reference to the callable, so it stays alive for this call even if
        // onBusyStateChange replaces the member meanwhile.
        py::object fn = self.busyChangedCallback;
        invokeCallback(fn, "vezna.nerix.Server busy callback", busy);
    });
}
}  // namespace

}  // namespace Nerix

using Nerix::NerixServer;

// Registers the handler base class first, because the Server class names it as its base and uses a
// shared_ptr holder.
void bindServer(py::module_& m, const std::string& /*package*/) {
    Nerix::bindHandlerClass<nerix_server_t>(m, "CServerHandler");
    py::class_<NerixServer, std::shared_ptr<NerixServer>, Nerix::CHandler<nerix_server_t>> cls(m, "Server");
    cls.def(py::init<>())
        .def(
            "openAsync", [](NerixServer& s, int32_t port) { nerixServerOpenAsync(s.handle, port); }, py::arg("port"),
            "Opens the given port on a server\n\n        This will do nothing is the server already has an open port\n"
            "        This function is asynchronous and will return before the server is listerning\n"
            "        It may choose another port if either 0 is passed, or if the port is not available\n        ")
        .def(
            "open",
            [](NerixServer& s, int32_t port) {
                // Blocking: let callbacks from the server's threads in meanwhile.
                Nerix::GilRelease unlocked;
                // Returns the port the server opened, or 0 when it is not listening. The
                // interpreter lock is released only for the duration of this call.
                return nerixServerOpenBlocking(s.handle, port);
            },
            py::arg("port"),
            "Opens the given port on a server\n\n        This function is blocking and will return when the the server "
            "ready to listen or an error occured\n        It may choose another port if either 0 is passed, or if the "
            "port is not available\n        The function returns the open port or 0 if the server is not listening on "
            "any port\n        If the server was already listening on a port, function does nothing and returns the "
            "open port\n        ")
        .def(
            "close",
            [](NerixServer& s) {
                // The lock is released while the close blocks, so busy callbacks from the server's
                // threads can still run Python code.
                Nerix::GilRelease unlocked;
                nerixServerCloseBlocking(s.handle);
            },
            "Stops the server from listening on a port.Returns when the port is actually closed")
        .def(
            "onBusyStateChange",
            [](NerixServer& s, Nerix::PyCallback<bool> cb) {
                // The previous callable is kept alive in `old` until this lambda returns. By then
                // the new callable and the trampoline are already in place.
                py::object old = std::move(s.busyChangedCallback);
                s.busyChangedCallback = cb.fn;
                // Registers the same token and trampoline each time. Only the Python callable
                // changes between calls.
                nerixServerSetBusyChangedCallback(s.handle, s.callbackUser, Nerix::busyChangedTrampoline);
            },
            py::arg("call_back"),
            "Sets a callback function for getting notifications on the server state\n\n        Removing the previous "
            "one if any.\n\n        Callback function is called with the server becomes busy(true) or "
            "available(false)\n        ")
        .def(
            "sendMessage",
            [](NerixServer& s, const std::string& msg, int type, const std::string& name) {
                // The native call takes the name before the message, the reverse of the Python
                // argument order. `name` defaults to "server".
                nerixServerSendMessage(s.handle, name.c_str(), msg.c_str(), type);
            },
            py::arg("msg"), py::arg("type"), py::arg("name") = "server",
            "Sends a message to the client connected to this server\n\n        This allows seeing server render log on "
            "the master\n        ")
        .def(
            "setParameter",
            [](NerixServer& s, const std::string& name, const std::string& value) {
                // Name and value are passed through as C strings. Checking them is left to the
                // library.
                nerixServerSetParameter(s.handle, name.c_str(), value.c_str());
            },
            py::arg("name"), py::arg("value"),
            " Sets a server parameter\n\n        Current parameters: (list may not be up to date)\n\n"
            "        - \"num_threads\" : number of simulation threads\n"
            "        - \"library_paths\" : semicolon separated list of path to get vzlibs from\n        ");
    // At interpreter exit, shutDownAll runs for the servers registered in Targets. The wrappers'
    // destructors may run later than that.
    py::module_::import("atexit").attr("register")(py::cpp_function(&NerixServer::Targets::shutDownAll));
    // The class docstring is set after all the methods have been defined on it.
    cls.attr("__doc__") =
        "Create a Server object\n\n    Aims to handle server rendering.\n\n    It allows to create a renderer worker "
        "which wait for jobs, listening to a TCP port. Look at client\n    server rendering tutorial for usage.\n    ";
}
