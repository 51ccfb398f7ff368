// Functions declared but not built yet: each refuses with null, false or zero.
#include "nerix.h"

extern "C" {
NERIX_API nerix_server_t* nerixServerCreate(void) { return nullptr; }
NERIX_API void nerixServerRelease(nerix_server_t** server) {}
NERIX_API void nerixServerOpenAsync(nerix_server_t* server, int32_t port) {}
NERIX_API int nerixServerOpenBlocking(nerix_server_t* server, int32_t port) { return 0; }
NERIX_API void nerixServerCloseBlocking(nerix_server_t* server) {}
NERIX_API void nerixServerSendMessage(nerix_server_t* server, const char* name, const char* message, int type) {}
NERIX_API void nerixServerSetParameter(nerix_server_t* server, const char* name, const char* value) {}
NERIX_API void nerixServerSetBusyChangedCallback(nerix_server_t* server, void* user, nerix_busy_callback_t callback) {}
}
