// nodes.filtershader: filter shaders: spectra from shading parameters.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

// Each entry pairs a capitalised class name with its native type string and a path. Here every
// native type is the lower-cased class name, and every path is "filtershader/" followed by that
// native type.
NERIX_NODE_CATEGORY(filtershader, Filtershader,
                    {"Linked", "linked", "filtershader/linked"},
                    {"Angletable", "angletable", "filtershader/angletable"},
                    {"Texture", "texture", "filtershader/texture"},
                    {"Image", "image", "filtershader/image"},
                    {"Envmapground", "envmapground", "filtershader/envmapground"},
                    {"Constant", "constant", "filtershader/constant"},
                    {"Uniform", "uniform", "filtershader/uniform"})
