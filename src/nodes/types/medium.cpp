// nodes.medium: media: optical properties of volumes.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

NERIX_NODE_CATEGORY(medium, Medium,
                    {"Mie", "mie", "medium/mie"},
                    {"Simple", "simple", "medium/simple"},
                    {"Linked", "linked", "medium/linked"})
