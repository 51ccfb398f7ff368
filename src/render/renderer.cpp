// The renderer.
#include "module/handler.h"
#include "module/registration.h"

void bindRenderer(py::module_& m, const std::string& /*package*/) {
    Nerix::bindHandlerClass<nerix_renderer_t>(m, "CRendererHandler");
}
