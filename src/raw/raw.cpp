// Render results.
#include "module/handler.h"
#include "module/registration.h"

void bindRaw(py::module_& m, const std::string& /*package*/) {
    Nerix::bindHandlerClass<nerix_raw_t>(m, "CRawHandler");
}
