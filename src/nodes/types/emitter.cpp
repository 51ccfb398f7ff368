// nodes.emitter: the light emission of a surface, assigned to a material.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

// Fourteen emitter types, each given as three strings: the same name with only its first letter
// capitalised (underscores kept, as in Planar_ies), the lowercase type name, and "emitter/" plus
// the type. Additive and Linked also appear in other categories, so a name alone does not identify
// a class.
NERIX_NODE_CATEGORY(emitter, Emitter,
                    {"Softcone", "softcone", "emitter/softcone"},
                    {"Planar_ies", "planar_ies", "emitter/planar_ies"},
                    {"Linearblend", "linearblend", "emitter/linearblend"},
                    {"Lambertian", "lambertian", "emitter/lambertian"},
                    {"Spherical_ies", "spherical_ies", "emitter/spherical_ies"},
                    {"Linked", "linked", "emitter/linked"},
                    {"Hemispheremap", "hemispheremap", "emitter/hemispheremap"},
                    {"Dirac", "dirac", "emitter/dirac"},
                    {"Map", "map", "emitter/map"},
                    {"Cosexp", "cosexp", "emitter/cosexp"},
                    {"Additive", "additive", "emitter/additive"},
                    {"Cone", "cone", "emitter/cone"},
                    {"Gaussian", "gaussian", "emitter/gaussian"},
                    {"Singaussian", "singaussian", "emitter/singaussian"})
