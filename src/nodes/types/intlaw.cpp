// nodes.intlaw: interface laws, the polarised reflection and transmission at a surface.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

// Fourteen interface laws, each given as class name, native type and "intlaw/" path. No entry
// needs a hyphen, so, unlike material's "axf-svbrdf", each native type is just the lower-cased
// class name; "Mm44" thus becomes "mm44" with the path "intlaw/mm44".
NERIX_NODE_CATEGORY(intlaw, Intlaw,
                    {"Advfoil", "advfoil", "intlaw/advfoil"},
                    {"Linked", "linked", "intlaw/linked"},
                    {"Artistic", "artistic", "intlaw/artistic"},
                    {"Polarizer", "polarizer", "intlaw/polarizer"},
                    {"Cfresnel", "cfresnel", "intlaw/cfresnel"},
                    {"Foil", "foil", "intlaw/foil"},
                    {"Mixtabulated", "mixtabulated", "intlaw/mixtabulated"},
                    {"Fresnel", "fresnel", "intlaw/fresnel"},
                    {"Null", "null", "intlaw/null"},
                    {"Mm44", "mm44", "intlaw/mm44"},
                    {"Poltabulated", "poltabulated", "intlaw/poltabulated"},
                    {"Halffoil", "halffoil", "intlaw/halffoil"},
                    {"Simple", "simple", "intlaw/simple"},
                    {"Thinfilm", "thinfilm", "intlaw/thinfilm"})
