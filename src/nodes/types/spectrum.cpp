// nodes.spectrum: wavelength-dependent quantities.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

// "cie-xyz" is the one native type that differs from its lower-case class name.
NERIX_NODE_CATEGORY(spectrum, Spectrum,
                    {"Uniform", "uniform", "spectrum/uniform"},
                    {"Triangle", "triangle", "spectrum/triangle"},
                    {"Tabulated", "tabulated", "spectrum/tabulated"},
                    {"Square", "square", "spectrum/square"},
                    {"Preset", "preset", "spectrum/preset"},
                    {"Cie_xyz", "cie-xyz", "spectrum/cie_xyz"},
                    {"Abbenumber", "abbenumber", "spectrum/abbenumber"},
                    {"Linked", "linked", "spectrum/linked"},
                    {"Rgb", "rgb", "spectrum/rgb"},
                    {"Cauchy", "cauchy", "spectrum/cauchy"},
                    {"Blackbody", "blackbody", "spectrum/blackbody"})
