// nodes.material: the optical properties of geometry surfaces.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

// "axf-svbrdf" is the one native type that differs from its lower-case class name.
NERIX_NODE_CATEGORY(material, Material,
                    {"Axf_svbrdf", "axf-svbrdf", "material/axf_svbrdf"},
                    {"Doublesided", "doublesided", "material/doublesided"},
                    {"Blend", "blend", "material/blend"},
                    {"Clone", "clone", "material/clone"},
                    {"Generic", "generic", "material/generic"},
                    {"Idealtranspolarizer", "idealtranspolarizer", "material/idealtranspolarizer"},
                    {"Idealreflpolarizer", "idealreflpolarizer", "material/idealreflpolarizer"},
                    {"Linked", "linked", "material/linked"},
                    {"Multi", "multi", "material/multi"},
                    {"Null", "null", "material/null"})
