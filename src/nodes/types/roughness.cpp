// nodes.roughness: surface slope distributions.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

// Eleven slope distributions given as class name, native type and path triples. The class name
// keeps only the first letter capital even for joined names, so "ashikhminshirley" becomes
// "Ashikhminshirley" with the path "roughness/ashikhminshirley".
NERIX_NODE_CATEGORY(roughness, Roughness,
                    {"Trowbridge", "trowbridge", "roughness/trowbridge"},
                    {"Beckmann", "beckmann", "roughness/beckmann"},
                    {"Phong", "phong", "roughness/phong"},
                    {"Ashikhminshirley", "ashikhminshirley", "roughness/ashikhminshirley"},
                    {"Map", "map", "roughness/map"},
                    {"Linked", "linked", "roughness/linked"},
                    {"Mix", "mix", "roughness/mix"},
                    {"Isotable", "isotable", "roughness/isotable"},
                    {"Flat", "flat", "roughness/flat"},
                    {"Ward", "ward", "roughness/ward"},
                    {"Cosine", "cosine", "roughness/cosine"})
