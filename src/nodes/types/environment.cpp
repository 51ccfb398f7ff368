// nodes.environment: environments: light sources at infinity.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

// Eleven environment types in the same three-string shape, in no alphabetical order. Linked
// appears in every category shown, and Additive also appears in emitter, so only the category and
// type together tell these entries apart.
NERIX_NODE_CATEGORY(environment, Environment,
                    {"Preetham", "preetham", "environment/preetham"},
                    {"Envmap", "envmap", "environment/envmap"},
                    {"Directsun", "directsun", "environment/directsun"},
                    {"Disc", "disc", "environment/disc"},
                    {"Linked", "linked", "environment/linked"},
                    {"Ciesky", "ciesky", "environment/ciesky"},
                    {"Black", "black", "environment/black"},
                    {"Additive", "additive", "environment/additive"},
                    {"Hosek", "hosek", "environment/hosek"},
                    {"Perezsky", "perezsky", "environment/perezsky"},
                    {"Uniform", "uniform", "environment/uniform"})
