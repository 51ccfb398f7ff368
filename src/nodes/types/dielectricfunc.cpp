// nodes.dielectricfunc: volumetric optical properties (refractive index and absorption).
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

NERIX_NODE_CATEGORY(dielectricfunc, Dielectricfunc,
                    {"Linked", "linked", "dielectricfunc/linked"},
                    {"Nk", "nk", "dielectricfunc/nk"},
                    {"Na", "na", "dielectricfunc/na"})
