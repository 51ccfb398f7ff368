// Placeholder joints of the renderer until the scene loader and the result builder are built:
// a scene is refused and no result is made.
#include "renderer_internal.h"

namespace nerix {

bool loadRenderScene(const char*, size_t, const std::string&, render::RenderScene&, RenderJobInfo&) {
    log(Error, "the scene loader of the renderer is not available");
    return false;
}

nerix_raw_t* makeRenderResult(const render::Accumulation&, const RenderJobInfo&) { return nullptr; }

}  // namespace nerix
