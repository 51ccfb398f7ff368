// nodes.normalshader: alterations of the shading normal.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

// Seven entries; the native type of each is its class name lower-cased, and its path is
// "normalshader/" plus that type, as in "Bumpmap", "bumpmap", "normalshader/bumpmap".
NERIX_NODE_CATEGORY(normalshader, Normalshader,
                    {"Switch", "switch", "normalshader/switch"},
                    {"Normalmap", "normalmap", "normalshader/normalmap"},
                    {"Heightmap", "heightmap", "normalshader/heightmap"},
                    {"Blend", "blend", "normalshader/blend"},
                    {"Bumpmap", "bumpmap", "normalshader/bumpmap"},
                    {"Linked", "linked", "normalshader/linked"},
                    {"Uniform", "uniform", "normalshader/uniform"})
