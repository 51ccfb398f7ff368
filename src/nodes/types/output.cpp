// nodes.output: result images, tables, BSDF files and glare reports, each with its filter list.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

NERIX_NODE_CATEGORY(output, Output,
                    {"Linked", "linked", "output/linked"},
                    {"Glarereport", "glarereport", "output/glarereport"},
                    {"Glaremap", "glaremap", "output/glaremap"},
                    {"Table", "table", "output/table"},
                    {"Bsdf", "bsdf", "output/bsdf"},
                    {"Special", "special", "output/special"},
                    {"Channelimage", "channelimage", "output/channelimage"},
                    {"Rgbimage", "rgbimage", "output/rgbimage"})
