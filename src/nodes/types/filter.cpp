// nodes.filter
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

NERIX_EMPTY_NODE_CATEGORY(filter, Filter)
