// nodes.image: image files used by object properties such as textures.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

NERIX_NODE_CATEGORY(image, Image,
                    {"Linked", "linked", "image/linked"},
                    {"Inline", "inline", "image/inline"},
                    {"Embedded", "embedded", "image/embedded"},
                    {"File", "file", "image/file"})
