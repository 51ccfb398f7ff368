// Scenes.
#include "module/handler.h"
#include "module/registration.h"

void bindScene(py::module_& nodes, const std::string& /*package*/) {
    Nerix::bindHandlerClass<nerix_scene_t>(nodes, "CSceneHandler");
}
