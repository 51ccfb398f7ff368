// nodes.layer: layer sets (layer visibility and material overrides).
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

NERIX_NODE_CATEGORY(layer, Layer,
                    {"Linked", "linked", "layer/linked"},
                    {"Generic", "generic", "layer/generic"})
