// nodes.avspectrum: angle-dependent spectra.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

// Two entries, each a capitalised name, its lowercase type and category/type text.
NERIX_NODE_CATEGORY(avspectrum, Avspectrum,
                    {"Linked", "linked", "avspectrum/linked"},
                    {"Table", "table", "avspectrum/table"})
