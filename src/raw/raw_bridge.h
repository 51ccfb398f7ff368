// A borrowed Raw for a result that the native library hands to a callback.
#pragma once

#include <pybind11/pybind11.h>

#include "nerix.h"

namespace Nerix {
pybind11::object borrowedRaw(nerix_raw_t* raw);
}
