/* libnerix: global set-up, render results, renderers and render servers. */
#ifndef NERIX_H
#define NERIX_H

#include "nerixCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles: the structs are only declared here, so callers hold pointers and reach every
   field through the functions below. */
typedef struct nerix_raw_t nerix_raw_t;
typedef struct nerix_renderer_t nerix_renderer_t;
typedef struct nerix_server_t nerix_server_t;

/* The sink type registered by addNerixLogMessageCallbackSink, where the (function, user) pair
   identifies one registration; `level` is a LogLevel_t, whose values are bit flags. */
typedef void (*nerix_log_sink_t)(void* user, const char* message, LogLevel_t level);
/* Streams bytes to the caller, one call per byte, before the streaming call returns. */
typedef int (*nerix_byte_sink_t)(void* user, char byte);

/* ---- global ---- */
NERIX_API bool nerixGlobalInitialize(bool ocl_support, const char* ocl_device);
/* These return const texts that carry no freeCharArray mark, unlike pyNerixGlobalListOpenCLDevices
   below. */
NERIX_API const char* nerixGlobalGetVersionString(void);
NERIX_API const char* nerixGlobalGetWorkdir(void);
NERIX_API void nerixGlobalSetWorkdir(const char* path);
/* Device names joined by '|'; built for the caller (freeCharArray). */
NERIX_API char* pyNerixGlobalListOpenCLDevices(void);
/* Registering the same (function, user) pair again keeps one registration. */
NERIX_API void addNerixLogMessageCallbackSink(nerix_log_sink_t function, void* user, const char* text);

/* ---- render results ---- */
NERIX_API nerix_raw_t* nerixRawCopy(nerix_raw_t* raw);
/* Takes the address of the caller's handle, not the handle itself, as the renderer and server
   releases below also do. */
NERIX_API void nerixRawRelease(nerix_raw_t** raw);
NERIX_API nerix_raw_t* nerixRawReadVzraw(const char* filename);
NERIX_API nerix_raw_t* nerixRawReadOpenExr(const char* filename);
/* Reads from bytes in memory with an explicit 64-bit size rather than a NUL-terminated text,
   unlike the two file readers above. */
NERIX_API nerix_raw_t* nerixRawFromImageNode(const char* data, int64_t size);
NERIX_API int nerixRawWidth(nerix_raw_t* raw);
NERIX_API int nerixRawHeight(nerix_raw_t* raw);
NERIX_API double nerixRawRenderTime(nerix_raw_t* raw);
NERIX_API double nerixRawSPS(nerix_raw_t* raw);
NERIX_API double nerixRawSPP(nerix_raw_t* raw);
NERIX_API bool nerixRawIsDraft(nerix_raw_t* raw);
NERIX_API int nerixRawChannelCount(nerix_raw_t* raw);
NERIX_API bool nerixRawHasChannel(nerix_raw_t* raw, const char* name);
NERIX_API bool nerixRawHasMetaChannel(nerix_raw_t* raw, const char* name);
NERIX_API const char* nerixRawChannelName(nerix_raw_t* raw, int index);
/* Maps a channel name to the index that the per-index channel accessors around it take. */
NERIX_API int nerixRawChannelIndex(nerix_raw_t* raw, const char* name);
NERIX_API bool nerixRawIsChannelLuminous(nerix_raw_t* raw, int index);
NERIX_API bool nerixRawIsChannelEnergy(nerix_raw_t* raw, int index);
NERIX_API bool nerixRawIsChannelSpectral(nerix_raw_t* raw, int index);
NERIX_API double nerixRawChannelWavelength(nerix_raw_t* raw, int index);
NERIX_API const char* nerixRawChannelResponse(nerix_raw_t* raw, int index);
NERIX_API double nerixRawGetAutoRangeValue(nerix_raw_t* raw);
NERIX_API double nerixRawGetUGR(nerix_raw_t* raw, int x1, int y1, int x2, int y2);
NERIX_API const char* nerixRawGetInstrumentName(nerix_raw_t* raw);
NERIX_API const char* nerixRawGetInstrumentOutput(nerix_raw_t* raw, int index);
NERIX_API const char* nerixRawGetOutputName(nerix_raw_t* raw);
/* Counts the formats that nerixRawGetOutputFormat reads by index, so valid indices run from 0 to
   this count minus one. */
NERIX_API uint32_t nerixRawGetOutputFormatSize(nerix_raw_t* raw);
NERIX_API const char* nerixRawGetOutputFormat(nerix_raw_t* raw, uint32_t index);
NERIX_API const char* nerixRawGetDefaultFormat(nerix_raw_t* raw);
NERIX_API const char* nerixRawGetXHeaderName(nerix_raw_t* raw, int index);
NERIX_API const char* nerixRawGetYHeaderName(nerix_raw_t* raw, int index);
NERIX_API bool nerixRawIsCompatible(nerix_raw_t* raw, nerix_raw_t* other);
/* Pairs with nerixRawGetQuantity, which reads one entry by index. */
NERIX_API int nerixRawGetQuantityCount(nerix_raw_t* raw);
NERIX_API int nerixRawGetQuantity(nerix_raw_t* raw, int index);
/* One value per call; the batch form below needs `count` to match exactly: for a 4 by 3 image with
   2 channels that is 24 values with channel -1 and 12 for a single channel, with x varying
   slowest. */
NERIX_API double nerixRawGetLightQuantity(nerix_raw_t* raw, int channel, int x, int y, int quantity);
/* The values nerixRawGetLightQuantity gives one at a time, narrowed to float, in one call: every
   channel (x slowest, then y, then channel) when `channel` is -1, else that one channel (x
   slowest, then y). `count` must be exactly the number of values; false otherwise. */
NERIX_API bool nerixRawGetLightQuantities(nerix_raw_t* raw, int channel, int quantity, float* buffer, int64_t count);
NERIX_API void nerixRawGenerateSNR(nerix_raw_t* raw);
/* Call this first to size the buffer for nerixRawGetImage8bit: with stride 48 and height 5 the
   buffer needs at least 240 bytes. */
NERIX_API bool nerixRawGetImage8bitInfo(nerix_raw_t* raw, int* width, int* height, int* stride, int* alignment);
/* Fills BGRA rows `stride` bytes apart; the buffer holds at least stride*height bytes. */
NERIX_API void nerixRawGetImage8bit(nerix_raw_t* raw, uint8_t* buffer);
/* These stream through a nerix_byte_sink_t, one call per byte, all before they return, so `user`
   and the sink need to stay valid only for the duration of the call. */
NERIX_API void nerixRawGetImage8bitProfile(nerix_raw_t* raw, void* user, nerix_byte_sink_t sink);
NERIX_API void nerixRawGetOutput(nerix_raw_t* raw, void* user, nerix_byte_sink_t sink);
NERIX_API void nerixRawGetInstrument(nerix_raw_t* raw, void* user, nerix_byte_sink_t sink);
/* 0 on success. */
NERIX_API int nerixRawWriteResult(nerix_raw_t* raw, const char* filename, const char* format);
/* Built for the caller (freeCharArray); size 0 means a NUL-terminated text. */
NERIX_API char* nerixRawWriteResultBytes(nerix_raw_t* raw, int32_t* size, const char* format);
/* WriteRaw takes the same file and format arguments as WriteResult; WriteAuto takes no format. */
NERIX_API int nerixRawWriteRaw(nerix_raw_t* raw, const char* filename, const char* format);
NERIX_API int nerixRawWriteAuto(nerix_raw_t* raw, const char* filename);
/* Data comes with an explicit 64-bit length, as in nerixRawFromImageNode. */
NERIX_API bool nerixRawSetInstrument(nerix_raw_t* raw, const char* data, int64_t size);
NERIX_API bool nerixRawSetOutput(nerix_raw_t* raw, const char* data, int64_t size);
NERIX_API int nerixRawImportOutput(nerix_raw_t* raw, nerix_raw_t* other, const char* output_name);
NERIX_API bool nerixRawAdd(nerix_raw_t* raw, nerix_raw_t* other);
NERIX_API bool nerixRawFilter(nerix_raw_t* raw, bool fast);
NERIX_API void nerixRawRemoveChannels(nerix_raw_t* raw);

/* ---- renderer ---- */
typedef void (*nerix_raw_callback_t)(void* user, nerix_raw_t* raw);
/* The renderer's callback types; each renderer setter below takes one of them together with a
   `user` pointer, while the busy type goes to the server's setter. */
typedef void (*nerix_state_callback_t)(void* user, int state);
typedef void (*nerix_statistics_callback_t)(void* user);
typedef void (*nerix_message_callback_t)(void* user, const char* node_path, const char* message, int level);
typedef void (*nerix_busy_callback_t)(void* user, bool busy);

/* Renderers and servers are made by argument-free create calls and freed through a release that
   takes the handle's address. */
NERIX_API nerix_renderer_t* nerixRendererCreate(void);
NERIX_API void nerixRendererRelease(nerix_renderer_t** renderer);
NERIX_API void nerixRendererStop(nerix_renderer_t* renderer);
NERIX_API void nerixRendererSetParameter(nerix_renderer_t* renderer, const char* name, const char* value);
NERIX_API void nerixRendererSetParameterInt(nerix_renderer_t* renderer, const char* name, int32_t value);
NERIX_API void nerixRendererSetHaltCondition(nerix_renderer_t* renderer, double time, double spp, int action);
NERIX_API bool nerixRendererTogglePause(nerix_renderer_t* renderer, bool paused);
/* The two add calls below take no arguments beyond the renderer. */
NERIX_API void nerixRendererClearNodes(nerix_renderer_t* renderer);
NERIX_API void nerixRendererAddLocalNode(nerix_renderer_t* renderer);
NERIX_API void nerixRendererAddRemoteNode(nerix_renderer_t* renderer);
NERIX_API bool nerixRendererStart(nerix_renderer_t* renderer, const char* file_name);
/* Starts from a buffer in memory; its size is 32-bit, unlike the 64-bit sizes of the render-result
   readers. */
NERIX_API bool nerixRendererStartData(nerix_renderer_t* renderer, const char* data, uint32_t size);
NERIX_API void nerixRendererUpdateRaw(nerix_renderer_t* renderer);
/* The statistics callback passes only `user`, no figures; this getter takes the wanted statistic
   as an int code. */
NERIX_API double nerixRendererGetStatistic(nerix_renderer_t* renderer, int stat);
/* The update and finished callbacks share nerix_raw_callback_t, which hands a nerix_raw_t to the
   handler. */
NERIX_API void nerixRendererSetUpdateCallback(nerix_renderer_t* renderer, void* user, nerix_raw_callback_t callback);
NERIX_API void nerixRendererSetFinishedCallback(nerix_renderer_t* renderer, void* user, nerix_raw_callback_t callback);
NERIX_API void nerixRendererSetStateChangedCallback(nerix_renderer_t* renderer, void* user, nerix_state_callback_t callback);
NERIX_API void nerixRendererSetStatisticsCallback(nerix_renderer_t* renderer, void* user, nerix_statistics_callback_t callback);
NERIX_API void nerixRendererSetMessageCallback(nerix_renderer_t* renderer, void* user, nerix_message_callback_t callback);

/* ---- render server ---- */
NERIX_API nerix_server_t* nerixServerCreate(void);
NERIX_API void nerixServerRelease(nerix_server_t** server);
/* The port is a signed 32-bit value; of the two open calls, only the blocking form returns a
   result, an int. */
NERIX_API void nerixServerOpenAsync(nerix_server_t* server, int32_t port);
NERIX_API int nerixServerOpenBlocking(nerix_server_t* server, int32_t port);
/* Closing is offered only in a blocking form. */
NERIX_API void nerixServerCloseBlocking(nerix_server_t* server);
NERIX_API void nerixServerSendMessage(nerix_server_t* server, const char* name, const char* message, int type);
NERIX_API void nerixServerSetParameter(nerix_server_t* server, const char* name, const char* value);
/* This is the server's only callback setter here; its callback reports a single bool. */
NERIX_API void nerixServerSetBusyChangedCallback(nerix_server_t* server, void* user, nerix_busy_callback_t callback);

#ifdef __cplusplus
}
#endif

#endif
