// Test-only hooks into the stand-in libraries, loaded by the test suites through ctypes.
#include <thread>

#include "common/internal.h"
#include "nerix/internal_nerix.h"
#include "node/internal_node.h"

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

// ---- node library ----

// Makes nerixNode_name return null for `node` (on true) or its name again (on false), to reach
// the module's "basic_string: construction from null is not valid" path. False for a dead node.
NERIX_API bool nerixTest_nodeNameNull(void* node, bool on) {
    return nerix::node::setNodeNameNullForTest(static_cast<nerix_onode_t*>(node), on);
}

// Live objects of a kind ("node", "parameter", "value", "table", "tricolor", "scene"); -1 for
// another kind. Compared before and after a call, it shows what a call leaked or released.
NERIX_API long nerixTest_liveCount(const char* kind) { return nerix::node::liveObjectCount(kind ? kind : ""); }

// Loads catalogue categories from a JSON text (the format of native/node/catalogue/README.md),
// replacing those of the same names. Classes of the module are made at import, so a category
// loaded later is reached through Node(category, type, name) only; for classes, start a fresh
// interpreter with NERIX_CATALOGUE_FILE. False (and a log message) for a malformed text.
NERIX_API bool nerixTest_loadCatalogue(const char* json) {
    return json && nerix::node::loadCatalogueText("nerixTest_loadCatalogue", json);
}
}

// ---- render jobs without the scene library ----
#include <cmath>
#include <cstdio>

#include "nerix/render_job.h"

namespace {
// Accepts the text "nerix-test-scene W H": a grey sphere under a uniform sky, seen by a W x H
// pinhole camera; "nerix-test-scene W H nan": the same under a sky of NaN radiance, whose every
// sample is dropped. Anything else is refused like a broken scene.
bool loadTestScene(const char* data, size_t size, const std::string&, nerix::render::RenderScene& scene,
                   nerix::RenderJobInfo& info) {
    const std::string text(data, size);
    int w = 0, h = 0, end = 0;
    if (std::sscanf(text.c_str(), "nerix-test-scene %d %d%n", &w, &h, &end) != 2) return false;
    const std::string tail = text.substr(static_cast<size_t>(end));
    if (!tail.empty() && tail != " nan") return false;
    scene = nerix::render::RenderScene();
    scene.camera.xres = w;
    scene.camera.yres = h;
    scene.environment = nerix::spectral::Spectrum::constant(tail.empty() ? 0.5 : std::nan(""));
    nerix::render::Shape sphere;
    scene.shapes.push_back(sphere);
    info.instrumentName = "test camera";
    return true;
}
}  // namespace

extern "C" NERIX_API void nerixTest_useTestScenes(bool on) {
    nerix::setSceneLoaderForTests(on ? loadTestScene : nullptr);
}

// The `k`-th worker thread of every render (local or served; k >= 1) fails to start, as when the
// system refuses more threads; 0: none fails.
extern "C" NERIX_API void nerixTest_failWorkerStart(int k) { nerix::setWorkerStartFailureForTests(k); }

// ---- the render protocol's time limits ----
#include "nerix/remote/protocol.h"

// The time a frame has to be sent whole, in milliseconds (0: the library's own), so that a test
// sees a client that stops reading given up without waiting half a minute.
extern "C" NERIX_API void nerixTest_setSendTime(int milliseconds) {
    nerix::net::setSendTimeForTests(std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0));
}
