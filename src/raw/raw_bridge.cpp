#include "raw/raw_bridge.h"

#include "raw/raw.h"

namespace Nerix {
// A result handed to a callback stays the library's: the Raw borrows it.
pybind11::object borrowedRaw(nerix_raw_t* raw) { return pybind11::cast(NerixRaw(raw, true)); }
}  // namespace Nerix
