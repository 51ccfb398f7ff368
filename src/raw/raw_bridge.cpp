#include "raw/raw_bridge.h"

namespace Nerix {
// Results are not wrapped yet: callbacks receive None.
pybind11::object borrowedRaw(nerix_raw_t*) { return pybind11::none(); }
}  // namespace Nerix
