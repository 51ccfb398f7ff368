// The render server.
#include "module/handler.h"
#include "module/registration.h"

void bindServer(py::module_& m, const std::string& /*package*/) {
    Nerix::bindHandlerClass<nerix_server_t>(m, "CServerHandler");
}
