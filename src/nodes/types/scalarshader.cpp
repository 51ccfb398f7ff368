// nodes.scalarshader: scalar values from shading parameters.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

// Five entries; each native type is the lower-cased class name and each path is "scalarshader/"
// plus it, as in "Random", "random", "scalarshader/random".
NERIX_NODE_CATEGORY(scalarshader, Scalarshader,
                    {"Linked", "linked", "scalarshader/linked"},
                    {"Angular", "angular", "scalarshader/angular"},
                    {"Texture", "texture", "scalarshader/texture"},
                    {"Random", "random", "scalarshader/random"},
                    {"Uniform", "uniform", "scalarshader/uniform"})
