/* libnerixCommon: what every native library of the renderer shares with its callers. */
#ifndef NERIX_COMMON_H
#define NERIX_COMMON_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#define NERIX_API __declspec(dllexport)
#else
#define NERIX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Level of a log message. Plain enum, 4 bytes; the values are bit flags. */
typedef enum LogLevel_t {
    None = 0,
    Debug = 2,
    Info = 4,
    Warning = 8,
    Error = 16,
    Critcal = 32,
    All = 63,
    Default = 60
} LogLevel_t;

/* Frees any text or byte buffer that a native library built for the caller
   (serialisations, value texts, result bytes, ...). Null is accepted. */
NERIX_API void freeCharArray(const char* buffer);

#ifdef __cplusplus
}
#endif

#endif
