// Functions declared but not built yet: each refuses with null, false or zero.
#include "nerix.h"

extern "C" {
NERIX_API nerix_raw_t* nerixRawCopy(nerix_raw_t* raw) { return nullptr; }
NERIX_API void nerixRawRelease(nerix_raw_t** raw) {}
NERIX_API nerix_raw_t* nerixRawReadVzraw(const char* filename) { return nullptr; }
NERIX_API nerix_raw_t* nerixRawReadOpenExr(const char* filename) { return nullptr; }
NERIX_API nerix_raw_t* nerixRawFromImageNode(const char* data, int64_t size) { return nullptr; }
NERIX_API int nerixRawWidth(nerix_raw_t* raw) { return 0; }
NERIX_API int nerixRawHeight(nerix_raw_t* raw) { return 0; }
NERIX_API double nerixRawRenderTime(nerix_raw_t* raw) { return 0; }
NERIX_API double nerixRawSPS(nerix_raw_t* raw) { return 0; }
NERIX_API double nerixRawSPP(nerix_raw_t* raw) { return 0; }
NERIX_API bool nerixRawIsDraft(nerix_raw_t* raw) { return false; }
NERIX_API int nerixRawChannelCount(nerix_raw_t* raw) { return 0; }
NERIX_API bool nerixRawHasChannel(nerix_raw_t* raw, const char* name) { return false; }
NERIX_API bool nerixRawHasMetaChannel(nerix_raw_t* raw, const char* name) { return false; }
NERIX_API const char* nerixRawChannelName(nerix_raw_t* raw, int index) { return nullptr; }
NERIX_API int nerixRawChannelIndex(nerix_raw_t* raw, const char* name) { return 0; }
NERIX_API bool nerixRawIsChannelLuminous(nerix_raw_t* raw, int index) { return false; }
NERIX_API bool nerixRawIsChannelEnergy(nerix_raw_t* raw, int index) { return false; }
NERIX_API bool nerixRawIsChannelSpectral(nerix_raw_t* raw, int index) { return false; }
NERIX_API double nerixRawChannelWavelength(nerix_raw_t* raw, int index) { return 0; }
NERIX_API const char* nerixRawChannelResponse(nerix_raw_t* raw, int index) { return nullptr; }
NERIX_API double nerixRawGetAutoRangeValue(nerix_raw_t* raw) { return 0; }
NERIX_API double nerixRawGetUGR(nerix_raw_t* raw, int x1, int y1, int x2, int y2) { return 0; }
NERIX_API const char* nerixRawGetInstrumentName(nerix_raw_t* raw) { return nullptr; }
NERIX_API const char* nerixRawGetInstrumentOutput(nerix_raw_t* raw, int index) { return nullptr; }
NERIX_API const char* nerixRawGetOutputName(nerix_raw_t* raw) { return nullptr; }
NERIX_API uint32_t nerixRawGetOutputFormatSize(nerix_raw_t* raw) { return 0; }
NERIX_API const char* nerixRawGetOutputFormat(nerix_raw_t* raw, uint32_t index) { return nullptr; }
NERIX_API const char* nerixRawGetDefaultFormat(nerix_raw_t* raw) { return nullptr; }
NERIX_API const char* nerixRawGetXHeaderName(nerix_raw_t* raw, int index) { return nullptr; }
NERIX_API const char* nerixRawGetYHeaderName(nerix_raw_t* raw, int index) { return nullptr; }
NERIX_API bool nerixRawIsCompatible(nerix_raw_t* raw, nerix_raw_t* other) { return false; }
NERIX_API int nerixRawGetQuantityCount(nerix_raw_t* raw) { return 0; }
NERIX_API int nerixRawGetQuantity(nerix_raw_t* raw, int index) { return 0; }
NERIX_API double nerixRawGetLightQuantity(nerix_raw_t* raw, int channel, int x, int y, int quantity) { return 0; }
NERIX_API void nerixRawGenerateSNR(nerix_raw_t* raw) {}
NERIX_API bool nerixRawGetImage8bitInfo(nerix_raw_t* raw, int* width, int* height, int* stride, int* alignment) { return false; }
NERIX_API void nerixRawGetImage8bit(nerix_raw_t* raw, uint8_t* buffer) {}
NERIX_API void nerixRawGetImage8bitProfile(nerix_raw_t* raw, void* user, nerix_byte_sink_t sink) {}
NERIX_API void nerixRawGetOutput(nerix_raw_t* raw, void* user, nerix_byte_sink_t sink) {}
NERIX_API void nerixRawGetInstrument(nerix_raw_t* raw, void* user, nerix_byte_sink_t sink) {}
NERIX_API int nerixRawWriteResult(nerix_raw_t* raw, const char* filename, const char* format) { return 0; }
NERIX_API char* nerixRawWriteResultBytes(nerix_raw_t* raw, int32_t* size, const char* format) { return nullptr; }
NERIX_API int nerixRawWriteRaw(nerix_raw_t* raw, const char* filename, const char* format) { return 0; }
NERIX_API int nerixRawWriteAuto(nerix_raw_t* raw, const char* filename) { return 0; }
NERIX_API bool nerixRawSetInstrument(nerix_raw_t* raw, const char* data, int64_t size) { return false; }
NERIX_API bool nerixRawSetOutput(nerix_raw_t* raw, const char* data, int64_t size) { return false; }
NERIX_API int nerixRawImportOutput(nerix_raw_t* raw, nerix_raw_t* other, const char* output_name) { return 0; }
NERIX_API bool nerixRawAdd(nerix_raw_t* raw, nerix_raw_t* other) { return false; }
NERIX_API bool nerixRawFilter(nerix_raw_t* raw, bool fast) { return false; }
NERIX_API void nerixRawRemoveChannels(nerix_raw_t* raw) {}
NERIX_API nerix_server_t* nerixServerCreate(void) { return nullptr; }
NERIX_API void nerixServerRelease(nerix_server_t** server) {}
NERIX_API void nerixServerOpenAsync(nerix_server_t* server, int32_t port) {}
NERIX_API int nerixServerOpenBlocking(nerix_server_t* server, int32_t port) { return 0; }
NERIX_API void nerixServerCloseBlocking(nerix_server_t* server) {}
NERIX_API void nerixServerSendMessage(nerix_server_t* server, const char* name, const char* message, int type) {}
NERIX_API void nerixServerSetParameter(nerix_server_t* server, const char* name, const char* value) {}
NERIX_API void nerixServerSetBusyChangedCallback(nerix_server_t* server, void* user, nerix_busy_callback_t callback) {}
}
