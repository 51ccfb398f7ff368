// nodes.text: text nodes.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

// Two entries, "Linked" and "Default", found at "text/linked" and "text/default".
NERIX_NODE_CATEGORY(text, Text,
                    {"Linked", "linked", "text/linked"},
                    {"Default", "default", "text/default"})
