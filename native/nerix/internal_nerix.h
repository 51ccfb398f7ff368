// Internals of libnerix shared between its sources and the test hooks.
#pragma once
#include <cstdint>
#include <string>

#include "../common/internal.h"

#define NERIX_VERSION_TEXT "Vezna 2026.1 (1.0.0-7c3e9a41)"

namespace nerix {
NERIX_INTERNAL void setOpenCLDeviceText(const std::string& text);
// Where a relative file name leads inside a folder: Ok, with `full` the resolved path of a regular
// file inside the folder (links followed) and `size` its size; otherwise why not.
enum class Confinement { Ok, Absolute, ParentStep, NoFolder, Missing, Outside, NotRegular };
NERIX_INTERNAL Confinement resolveInside(const std::string& folder, const std::string& name, std::string& full,
                                         int64_t* size = nullptr);

}  // namespace nerix
