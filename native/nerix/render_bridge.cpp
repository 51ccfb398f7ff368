// Placeholder joint of the renderer until the result builder is built: no result is made.
#include "renderer_internal.h"

namespace nerix {

nerix_raw_t* makeRenderResult(const render::Accumulation&, const RenderJobInfo&) { return nullptr; }

}  // namespace nerix
