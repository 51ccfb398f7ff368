// nodes.colloid: particle distributions of the Mie medium.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

NERIX_NODE_CATEGORY(colloid, Colloid,
                    {"Default", "default", "colloid/default"},
                    {"Linked", "linked", "colloid/linked"})
