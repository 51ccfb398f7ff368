// nodes.medium
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

NERIX_EMPTY_NODE_CATEGORY(medium, Medium)
