// nodes.setup: setups: the main simulation parameters of a scene.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

NERIX_NODE_CATEGORY(setup, Setup,
                    {"Default", "default", "setup/default"},
                    {"Linked", "linked", "setup/linked"})
