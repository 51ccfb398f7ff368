// The renderer: parameters, render nodes, start, pause, stop, statistics and five callbacks.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <limits>

#include "module/handler.h"
#include "module/registration.h"
#include "module/text_view.h"
#include "raw/raw.h"
#include "raw/raw_bridge.h"
#include "render/callbacks.h"
#include "scene/scene.h"

// The enumerator time_ appears in Python as "time" (see the stat_type binding). getStatistic hands
// these numbers to nerixRendererGetStatistic as they are.
enum nerix_renderer_stat_t { time_ = 0, samples = 1, spp = 2, spsaverage = 3, spscurrent = 4, wrongrate = 5, halttime = 6, haltspp = 7 };
// stateChangedTrampoline casts the int state it receives from the library to this type before
// handing it to Python as a Renderer.state value.
enum NerixRendererState_t { idle = 0, running = 1, paused = 2, stopping = 3 };
// The action given to setHaltCondition, passed straight to nerixRendererSetHaltCondition; per the
// halt_cond docstring, each action, nochange included, still ends in the finish callback.
enum nerix_renderer_halt_cond_t { pauses = 0, stops = 1, nochange = 2 };

namespace Nerix {

// Always owns its native renderer (borrowed is false), and Python holds it through a shared_ptr.
// The callbacks are kept as Python objects and reached by the native threads only through a number
// registered in CallbackTargets, never through this object's address.
class NerixRenderer : public CHandler<nerix_renderer_t> {
public:
    using Targets = CallbackTargets<NerixRenderer>;

    // Each slot holds None or a callable. The setters below and the trampolines read or write them
    // only with the interpreter lock held (the trampolines through deliverTo).
    py::object updateCallback = py::none();
    py::object stateChangedCallback = py::none();
    py::object finishedCallback = py::none();
    py::object statisticsCallback = py::none();
    py::object messageCallback = py::none();
    // The number from Targets::add, given as `user` to every native callback setter. Once shutDown
    // removes it, a late event that finds it yields no wrapper and is dropped.
    void* callbackUser = nullptr;  // what the native renderer's callbacks are given

    NerixRenderer() {
        // The handle is created before registration, so a callback can only ever find a wrapper
        // whose handle is set.
        handle = nerixRendererCreate();
        borrowed = false;
        // Registered once per wrapper. The number is never reused, even if a later renderer lands
        // at the same address.
        callbackUser = Targets::add(this);
    }
    NerixRenderer(const NerixRenderer&) = delete;
    // shutDown may already have run from shutDownAll at exit; the second call then finds handle
    // null and only repeats the harmless remove of an absent key.
    ~NerixRenderer() { shutDown(); }

    // Stops the native renderer for good: no callback reaches this wrapper afterwards.
    void shutDown() {
        // Removed first, so an event already waiting for the interpreter lock finds nobody, even
        // before the native callbacks are cleared.
        Targets::remove(callbackUser);
        if (handle && !borrowed) {
            // Clears all five native callbacks before the release, so the library stops reaching
            // the trampolines for this renderer.
            nerixRendererSetUpdateCallback(handle, nullptr, nullptr);
            nerixRendererSetFinishedCallback(handle, nullptr, nullptr);
            nerixRendererSetStateChangedCallback(handle, nullptr, nullptr);
            nerixRendererSetStatisticsCallback(handle, nullptr, nullptr);
            nerixRendererSetMessageCallback(handle, nullptr, nullptr);
            // True when this thread is inside deliverTo, i.e. the last Python reference was
            // dropped by a callback's own code.
            if (LibraryCallbackScope::active()) {
                // The last reference went inside a callback, maybe on this renderer's own thread:
                // the render is stopped now and the renderer released by the reaper, which can
                // wait for the callback's end.
                nerixRendererStop(handle);
                // The reaper may run after this wrapper is gone, so it gets its own copy of the
                // handle and releases that. The render was already stopped above, so it does not
                // keep going until the reaper reaches it.
                Reaper::post([h = handle]() mutable { nerixRendererRelease(&h); });
            } else {
                // Without the interpreter lock, so render threads waiting for it can finish; the
                // exit waits for it, should this be a daemon thread as the interpreter ends.
                Reaper::runHere([this] { nerixRendererRelease(&handle); });
            }
        }
        // A null handle makes any later shutDown skip the release, so the native renderer is
        // released at most once.
        handle = nullptr;
    }
};

namespace {

// Runs on a library thread. The slot is copied to a local so the callable stays alive for the
// call, even if it replaces its own slot through onUpdate or drops the renderer. The Raw borrows
// the library's result.
void updateTrampoline(void* user, nerix_raw_t* raw) {
    deliverTo<NerixRenderer>(user, [&](NerixRenderer& self) {
        py::object fn = self.updateCallback;
        invokeCallback(fn, "vezna.nerix.Renderer update callback", borrowedRaw(raw));
    });
}

// May run on the renderer's own control thread; this is the case that makes shutDown post the
// release to the reaper instead of waiting here.
void finishedTrampoline(void* user, nerix_raw_t* raw) {
    deliverTo<NerixRenderer>(user, [&](NerixRenderer& self) {
        py::object fn = self.finishedCallback;
        invokeCallback(fn, "vezna.nerix.Renderer finish callback", borrowedRaw(raw));
    });
}

// The library's int is cast unchanged; Python receives it as a Renderer.state value.
void stateChangedTrampoline(void* user, int state) {
    deliverTo<NerixRenderer>(user, [&](NerixRenderer& self) {
        py::object fn = self.stateChangedCallback;
        invokeCallback(fn, "vezna.nerix.Renderer state callback", static_cast<NerixRendererState_t>(state));
    });
}

// Carries no values; the Python side reads them with getStatistic.
void statisticsTrampoline(void* user) {
    deliverTo<NerixRenderer>(user, [&](NerixRenderer& self) {
        py::object fn = self.statisticsCallback;
        invokeCallback(fn, "vezna.nerix.Renderer statistics callback");
    });
}

// A null or undecodable path or message arrives as an empty str through nativeText; the level is
// cast to LogLevel_t.
void messageTrampoline(void* user, const char* nodePath, const char* message, int level) {
    deliverTo<NerixRenderer>(user, [&](NerixRenderer& self) {
        py::object fn = self.messageCallback;
        invokeCallback(fn, "vezna.nerix.Renderer message callback", nativeText(nodePath), nativeText(message),
                       static_cast<LogLevel_t>(level));
    });
}

// The library reads the buffer before it returns: it is passed where it lies, not copied.
bool startBuffer(NerixRenderer& r, const char* data, size_t size) {
    // For example, 4294967295 bytes passes and 4294967296 raises overflow_error before anything
    // reaches the library, whose count is 32-bit.
    if (size > std::numeric_limits<uint32_t>::max())
        throw std::overflow_error("the scene buffer is larger than 4 GiB - 1 bytes");
    // The interpreter lock is released while the library reads, so render threads waiting for it
    // in a callback can proceed. The caller keeps the buffer alive until this returns.
    GilRelease unlocked;
    return nerixRendererStartData(r.handle, data, static_cast<uint32_t>(size));
}

// Builds a Sphinx cross-reference for the docstrings: see("pkg", "start") gives
// ":meth:`pkg.nerix.Renderer.start`".
std::string see(const std::string& package, const std::string& member) {
    return ":meth:`" + package + ".nerix.Renderer." + member + "`";
}

}  // namespace
}  // namespace Nerix

using Nerix::NerixRenderer;
using Nerix::PyCallback;

void bindRenderer(py::module_& m, const std::string& package) {
    // The handler base class is bound first, because the Renderer class names it as its base.
    Nerix::bindHandlerClass<nerix_renderer_t>(m, "CRendererHandler");
    py::class_<NerixRenderer, std::shared_ptr<NerixRenderer>, Nerix::CHandler<nerix_renderer_t>> cls(m, "Renderer");
    // export_values also puts each name on the Renderer class itself (Renderer.spp beside
    // Renderer.stat_type.spp). py::arithmetic lets values mix with ints.
    py::enum_<nerix_renderer_stat_t>(cls, "stat_type", py::arithmetic(), "Enumerator of statistic value types")
        .value("time", time_, "Elapsed rendering time")
        .value("samples", samples, "Number of samples")
        .value("spp", spp, "Samples per pixel")
        .value("spsaverage", spsaverage, "Average samples per second")
        .value("spscurrent", spscurrent, "Current samples per second")
        .value("wrongrate", wrongrate, "Number of wrong (nan, inf, ...) samples per second")
        .value("halttime", halttime, "Halt time condition")
        .value("haltspp", haltspp, "Halt sample per pixel condition")
        .export_values();
    py::enum_<NerixRendererState_t>(cls, "state", py::arithmetic(), "state of the renderer")
        .value("idle", idle)
        .value("running", running)
        .value("paused", paused)
        .value("stopping", stopping)
        .export_values();
    const std::string haltDoc =
        "Enumerator of actions to performed when halt condition (time, spp) has been reached\n\n        .. note::\n"
        "            Each action triggers the :meth:`" + package + ".nerix.Renderer.onFinish` call back\n"
        "            even if using nochange action.\n        ";
    py::enum_<nerix_renderer_halt_cond_t>(cls, "halt_cond", py::arithmetic(), haltDoc.c_str())
        .value("pauses", pauses)
        .value("stops", stops)
        .value("nochange", nochange)
        .export_values();

    // Appended to both setParameter docstrings, the text and the int overloads.
    const std::string note = "\n\n        .. note::\n            setParameter must be used before " +
                             Nerix::see(package, "addLocalNode") + " and " + Nerix::see(package, "addRemoteNode") +
                             " to take effect\n";
    const std::string setTextDoc =
        "Sets a renderer parameter\n\n        Supported parameters: (list may not be up to date)\n\n"
        "        - \"library_paths\" : semicolon-separated list of paths to get vzlibs from (for local renderers only)\n"
        "        - \"setup\" : name of the setup in the scene file to render\n"
        "        - \"output_file_name\" : path of the file in which the final render is saved; the extension may be "
        "omitted or be \".auto\" to let the renderer choose one\n"
        "        - \"local_remote_server\" : instead of connecting to a remote server, create a local server and "
        "connect to it (see " + Nerix::see(package, "addRemoteNode") + ")\n"
        "        - \"output_raw\" : \"true\" or \"false\", save the final render as a raw result instead of using the "
        "scene's output node\n"
        "        - \"remote_host\" : address of the render server to connect to; required before " +
        Nerix::see(package, "addRemoteNode") + note +
        "\n        Example:\n\n        .. code-block:: python\n\n            from " + package +
        " import nerix, VZLIB_PATH\n\n            renderer = nerix.Renderer()\n"
        "            renderer.setParameter(\"library_paths\", VZLIB_PATH)\n        ";
    const std::string setIntDoc =
        "Sets a renderer parameter\n\n        Supported parameters: (list may not be up to date)\n\n"
        "        - \"num_threads\" : number of simulation threads (for local renderers only)" + note +
        "\n        Example:\n\n        .. code-block:: python\n\n            from " + package +
        " import nerix\n\n            renderer = nerix.Renderer()\n            renderer.setParameter(\"num_threads\", 4)\n        ";
    // Shared by the clearNodes, addLocalNode and addRemoteNode docstrings.
    const std::string atStart = "Does not impact ongoing render. Will take effect at " + Nerix::see(package, "start") + ".";

    cls.def(py::init<>())
        .def(
            "stop",
            [](NerixRenderer& r) {
                // The stop may wait for render threads that are themselves waiting for the
                // interpreter lock inside a callback; holding it here could block both sides.
                Nerix::GilRelease unlocked;
                nerixRendererStop(r.handle);
            },
            "Stops this renderer\n\n        Does nothing if no rendering is in progress.\n        ")
        .def(
            "setParameter",
            [](NerixRenderer& r, const std::string& name, const std::string& value) {
                // Overloads are tried in registration order. A Python str matches this one; an int
                // does not convert to std::string, so it falls through to the int32_t overload.
                nerixRendererSetParameter(r.handle, name.c_str(), value.c_str());
            },
            py::arg("name"), py::arg("value"), setTextDoc.c_str())
        .def(
            "setParameter",
            [](NerixRenderer& r, const std::string& name, int32_t value) {
                nerixRendererSetParameterInt(r.handle, name.c_str(), value);
            },
            py::arg("name"), py::arg("value"), setIntDoc.c_str())
        .def(
            "setHaltCondition",
            [](NerixRenderer& r, double time, double sppValue, nerix_renderer_halt_cond_t action) {
                // time and spp pass through unchecked; per the docstring, a value of zero or below
                // disables that condition.
                nerixRendererSetHaltCondition(r.handle, time, sppValue, action);
            },
            py::arg("time"), py::arg("spp"), py::arg("action"),
            "Sets the halt condition\n\n        - time : halt time in seconds. Zero or negative value disables time "
            "halt condition\n        - spp : sample per pixes. Zero or negative value disables spp halt condition\n"
            "        - action : changes if halt stops or pauses render (or doesn't change it)\n\n"
            "        This can be called before or during a render.\n        ")
        .def(
            "togglePause",
            [](NerixRenderer& r, bool pausedFlag) {
                Nerix::GilRelease unlocked;
                // Returns the library's answer; false means, per the docstring, that resuming was
                // not possible.
                return nerixRendererTogglePause(r.handle, pausedFlag);
            },
            py::arg("paused"), "Pauses/unpauses a render\n\n        Returns false if resuming is not possible.\n        ")
        .def(
            "clearNodes",
            [](NerixRenderer& r) {
                Nerix::GilRelease unlocked;
                // The lock is released for the same reason as in stop, since clearing nodes goes
                // into the native renderer while render threads may need it.
                nerixRendererClearNodes(r.handle);
            },
            ("Removes all render nodes\n\n        " + atStart + "\n        ").c_str())
        .def(
            "addLocalNode", [](NerixRenderer& r) { nerixRendererAddLocalNode(r.handle); },
            ("Adds a local render node\n\n        " + atStart + "\n\n        Multiple local renderers can be used "
             "together\n        ").c_str())
        .def(
            "addRemoteNode", [](NerixRenderer& r) { nerixRendererAddRemoteNode(r.handle); },
            ("Adds a remote renderer\n\n        " + atStart +
             "\n\n        It is requiered to previously set \"remote_host\" parameter using " +
             Nerix::see(package, "setParameter") + "\n        ").c_str())
        .def(
            "start",
            [](NerixRenderer& r, const std::string& fileName) {
                Nerix::GilRelease unlocked;
                // The path goes to the library as given; for network rendering it must be relative
                // to the working directory.
                return nerixRendererStart(r.handle, fileName.c_str());
            },
            py::arg("file_name"),
            "Start render from file\n\n        File name must be relative to working directory for network "
            "rendering.\n\n        Returns false if starting is not possible\n        ")
        .def(
            "start",
            [](NerixRenderer& r, const NerixNode::Scene* scene) {
                // A missing scene or one without a native handle returns false and never reaches
                // the library.
                if (!scene || !scene->handle) return false;
                int size = 0;
                // The scene is serialised to its binary form; size receives the byte count and the
                // returned array is freed with freeCharArray.
                char* buffer = nerixScene_writeToChar(scene->handle, NerixNode::VZBIN, &size);
                if (!buffer) {
                    // A null buffer with size zero starts from an empty buffer; a null buffer with
                    // a nonzero size raises instead.
                    if (size != 0) throw std::logic_error("basic_string: construction from null is not valid");
                    return Nerix::startBuffer(r, "", 0);
                }
                // The guard frees the buffer on return and on a throw alike, after startBuffer has
                // finished; this is in time, since the library reads the buffer before returning.
                struct Free {
                    char* b;
                    ~Free() { freeCharArray(b); }
                } release{buffer};
                // A non-negative int widens to the same count, so the 32-bit check in startBuffer
                // always passes here.
                return Nerix::startBuffer(r, buffer, static_cast<size_t>(static_cast<unsigned>(size)));
            },
            py::arg("scene"),
            "Start render from Scene object\n\n        Returns false if starting is not possible\n\n"
            "        .. warning::\n            This method can't be used for network rendering.\n        ")
        .def(
            "startData",
            [](NerixRenderer& r, const Nerix::TextView& data, long long size) {
                // The 32-bit check comes before the range check: size 5000000000 raises
                // overflow_error even if data is long enough, while for 10 bytes of data size 11
                // or -1 raises value_error and size 0 starts an empty buffer.
                if (size > static_cast<long long>(std::numeric_limits<uint32_t>::max()))
                    throw std::overflow_error("size does not fit a 32-bit count");
                if (size < 0 || static_cast<unsigned long long>(size) > data.size())
                    throw py::value_error("size must be between 0 and the length of data");
                return Nerix::startBuffer(r, data.data(), static_cast<size_t>(size));
            },
            py::arg("data"), py::arg("size"),
            "Start render from an vzxml or vzbin buffer\n\n        Returns false if starting is not possible\n\n"
            "        .. warning::\n            This method can't be used for network rendering.\n        ")
        .def(
            "startData",
            [](NerixRenderer& r, py::object fileObj) {
                // Rewinds first, so a file object that was already read still yields its whole
                // content.
                Nerix::callMethod(fileObj, "seek", 0);
                py::object content = Nerix::callMethod(fileObj, "read");
                Nerix::TextView data;
                // Only str or bytes from read() are accepted; any other result, or one TextView
                // cannot load, raises value_error.
                if (!(py::isinstance<py::str>(content) || py::isinstance<py::bytes>(content)) || !data.load(content))
                    throw py::value_error("startData ERROR wrong file_obj type");
                return Nerix::startBuffer(r, data.data(), data.size());
            },
            py::arg("file_obj"),
            "Start render from an vzxml or vzbin buffer\n\n        Accepts any Python file-like object (StringIO, "
            "BytesIO, or an open file).\n        Rewinds to the beginning before reading.\n\n        Returns false if "
            "starting is not possible.\n\n        .. warning::\n            This method can't be used for network "
            "rendering.\n        ")
        .def(
            "updateRaw", [](NerixRenderer& r) { nerixRendererUpdateRaw(r.handle); },
            ("Forces an update of the intermediate result\n\n        Will likely trigger an update callback set with " +
             Nerix::see(package, "onUpdate") + "\n        ").c_str())
        .def(
            "getStatistic",
            [](NerixRenderer& r, nerix_renderer_stat_t type) { return nerixRendererGetStatistic(r.handle, type); },
            py::arg("type"),
            ("Gets statistic values (spp, sps...).\n\n        To avoid polling these values, set a notifier callback "
             "with " + Nerix::see(package, "onStatisticsUpdate") + "\n        ").c_str())
        .def(
            "onChange",
            [](NerixRenderer& r, PyCallback<NerixRendererState_t> cb) {
                // The previous callable is moved out and only dropped when the lambda ends, after
                // the slot holds the new one, so any Python code its release runs sees the new
                // callback in place.
                py::object old = std::move(r.stateChangedCallback);
                r.stateChangedCallback = cb.fn;
                // Each call sets the same user and trampoline again. The trampoline reads the slot
                // anew per event, so only the slot decides which callable runs.
                nerixRendererSetStateChangedCallback(r.handle, r.callbackUser, Nerix::stateChangedTrampoline);
            },
            py::arg("call_back"),
            ("Sets a state changed callback.\n\n        Removing the previous one if any.  The callback notifies when "
             "the renderer state changes between : Idle, Running, Paused, Stopping.\n\n        Look at " +
             Nerix::see(package, "state") + " for the states list.\n        ").c_str())
        .def(
            "onUpdate",
            [](NerixRenderer& r, PyCallback<Nerix::NerixRaw> cb) {
                // Same order as onChange: the old callable is kept until the new one is stored and
                // the native callback set.
                py::object old = std::move(r.updateCallback);
                r.updateCallback = cb.fn;
                nerixRendererSetUpdateCallback(r.handle, r.callbackUser, Nerix::updateTrampoline);
            },
            py::arg("call_back"),
            "Sets an update callback\n\n        Removing the previous one if any.\n\n        The callback notifies "
            "intermediate render results, passing a raw image.\n        ")
        .def(
            "onFinish",
            [](NerixRenderer& r, PyCallback<Nerix::NerixRaw> cb) {
                // Same order as onChange; this is the slot the finish trampoline reads.
                py::object old = std::move(r.finishedCallback);
                r.finishedCallback = cb.fn;
                nerixRendererSetFinishedCallback(r.handle, r.callbackUser, Nerix::finishedTrampoline);
            },
            py::arg("call_back"),
            "Sets a render finished callback\n\n        Removing the previous one if any.\n\n        The callback "
            "notifies that render is finished passing a raw image.\n        ")
        .def(
            "onStatisticsUpdate",
            [](NerixRenderer& r, PyCallback<> cb) {
                // Same order as onChange; passing None keeps the native callback set, and
                // invokeCallback then skips the call.
                py::object old = std::move(r.statisticsCallback);
                r.statisticsCallback = cb.fn;
                nerixRendererSetStatisticsCallback(r.handle, r.callbackUser, Nerix::statisticsTrampoline);
            },
            py::arg("call_back"),
            ("Sets a render statistics callback\n\n        Removing the previous one if any.\n\n        The callback "
             "notifies periodycally with render performance statistics change.\n        It does not pass statistics "
             "values, only notifies that they have been updated\n\n        Use " +
             Nerix::see(package, "getStatistic") + " to get values.\n        ").c_str())
        .def(
            "onMessage",
            [](NerixRenderer& r, PyCallback<std::string, std::string, LogLevel_t> cb) {
                // Same order as onChange; the callable receives the two str values and the level
                // built by messageTrampoline.
                py::object old = std::move(r.messageCallback);
                r.messageCallback = cb.fn;
                nerixRendererSetMessageCallback(r.handle, r.callbackUser, Nerix::messageTrampoline);
            },
            py::arg("call_back"),
            ("Sets a render message callback\n\n        Removing the previous one if any.\n\n        The callback "
             "notifies with log messages.\n\n        - First callback string parameter is the node path who emitted "
             "the message\n        - Second callback stringdoc parameter is the message itself\n        - Third "
             "parameter is the message level (see :meth:`" + package + ".nerix.messageType`").c_str());

    // Renderers still alive at exit (held by a reference cycle with their callbacks, say) are
    // stopped while Python can still take their callbacks' calls.
    py::module_::import("atexit").attr("register")(py::cpp_function(&NerixRenderer::Targets::shutDownAll));

    // Set after all the defs, overriding the class docstring, with the package name built into the
    // example.
    cls.attr("__doc__") =
        "Create a Renderer object\n\n    Example:\n\n    .. code-block:: python\n\n        from " + package +
        " import nerix, examples\n        import time\n\n        localRenderer = nerix.Renderer()\n"
        "        localRenderer.setParameter(\"num_threads\", 4) # 4 threads\n"
        "        localRenderer.setParameter(\"library_paths\", VZLIB_PATH) # path to the material libraries\n"
        "        localRenderer.setHaltCondition(time=0, spp=25, action=nerix.Renderer.halt_cond.stops)\n"
        "        localRenderer.addLocalNode()\n\n        finished = False\n        def onFinish(raw):\n"
        "            global finished\n            raw.writeAuto(\"cornellbox.png\")\n            finished = True\n\n"
        "        localRenderer.onFinish(onFinish)\n        localRenderer.start(examples[\"cornellbox\"])\n"
        "        while not finished:\n            time.sleep(2)\n\n    Please refer to :ref:`tuto-network-rendering` "
        "for a more detailed usage.\n    ";
}
