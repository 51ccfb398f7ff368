// nodes.scattering: volumic scattering (phase functions) of a medium.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

// Eight entries. The spectral variants are separate types with their own native strings, e.g.
// "henyeygreenstein" and "henyeygreensteinspectral". Each sits at "scattering/" plus its native
// type, which is always the lower-cased class name.
NERIX_NODE_CATEGORY(scattering, Scattering,
                    {"Linked", "linked", "scattering/linked"},
                    {"Tabulated", "tabulated", "scattering/tabulated"},
                    {"Rayleigh", "rayleigh", "scattering/rayleigh"},
                    {"Gegenbauerspectral", "gegenbauerspectral", "scattering/gegenbauerspectral"},
                    {"Henyeygreensteinspectral", "henyeygreensteinspectral", "scattering/henyeygreensteinspectral"},
                    {"Henyeygreenstein", "henyeygreenstein", "scattering/henyeygreenstein"},
                    {"Additive", "additive", "scattering/additive"},
                    {"Isotropic", "isotropic", "scattering/isotropic"})
