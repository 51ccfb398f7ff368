// Functions declared but not built yet: each refuses with null, false or zero.
#include "nerix.h"

extern "C" {
}
