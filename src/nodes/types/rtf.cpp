// nodes.rtf: ray transfer functions of imported cameras.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

NERIX_NODE_CATEGORY(rtf, Rtf,
                    {"Spectralrtfs", "spectralrtfs", "rtf/spectralrtfs"},
                    {"Linked", "linked", "rtf/linked"},
                    {"Rtf", "rtf", "rtf/rtf"})
