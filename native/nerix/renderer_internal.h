// The renderer object behind nerix_renderer_t, shared by the renderer API, the scene loader and
// the result builder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nerix.h"
#include "../common/internal.h"
#include "render_engine.h"

namespace nerix {

enum RenderState { Idle = 0, Running = 1, Paused = 2, Stopping = 3 };
enum HaltAction { HaltPauses = 0, HaltStops = 1, HaltNoChange = 2 };

// A message about a scene for the renderer's message callbacks: the path of the node it is about
// (see nodePath()), "renderer" when it is about none, and its text.
struct SceneNotice {
    std::string node;
    std::string text;
};
// The path by which messages name a node: its category and name ("material/lamp"); an instance,
// which has no name, by its place among the scene's instances ("instance/3").
NERIX_INTERNAL std::string nodePath(const std::string& category, const std::string& name);
NERIX_INTERNAL std::string instancePath(size_t index);

// What a result needs to know besides the accumulated samples.
struct RenderJobInfo {
    std::string instrumentName;
    std::string outputName;
    // Filled by the scene loader: the instrument and output nodes, each serialised as the bytes
    // of a scene holding it, and the names of the scene's outputs.
    std::string instrumentNode, outputNode;
    std::vector<std::string> instrumentOutputs;
    // The channels of the result, as the sensor makes them (none: X, Y and Z).
    std::vector<spectral::SensorChannel> channels;
    double renderTime = 0;
    double sps = 0;
    // Given to the scene loader: the folders in which linked nodes' library files are looked up.
    std::vector<std::string> libraryPaths;
    // Filled by the scene loader: why the scene cannot be rendered and the path of the node that
    // is about (empty: none), and what it rendered in place of what it could not read (for the
    // renderer's message callback).
    std::string problem, problemNode;
    std::vector<SceneNotice> warnings;
    // Filled by the scene loader: the path of the scene's instrument node, for messages about the
    // image it makes (empty: none).
    std::string instrumentPath;
    // Filled by the scene loader: the setup's random seed, 0 for none.
    uint64_t seed = 0;
};

// Loads what the renderer understands of a scene buffer (VZXML or VZBIN); false with a log
// message when the scene cannot be rendered.
NERIX_INTERNAL bool loadRenderScene(const char* data, size_t size, const std::string& setupName,
                                    render::RenderScene& scene, RenderJobInfo& info);

// Makes a render result from the accumulation (null when that is impossible).
NERIX_INTERNAL nerix_raw_t* makeRenderResult(const render::Accumulation& acc, const RenderJobInfo& info);

}  // namespace nerix
