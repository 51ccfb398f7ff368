// Internals of libnerix shared between its sources and the test hooks.
#pragma once
#include <string>

#include "../common/internal.h"

#define NERIX_VERSION_TEXT "Vezna 2026.1 (1.0.0-7c3e9a41)"

namespace nerix {
NERIX_INTERNAL void setOpenCLDeviceText(const std::string& text);
}  // namespace nerix
