// nodes.instrument: the probes of a scene (cameras, irradiance maps, BSDF capture, light maps).
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

// Sixteen entries, in no sorted order; each one is a class name, the native type string and a
// path. The class name capitalises only the first letter of the native type, so
// "defaultrawinstrument" becomes "Defaultrawinstrument" rather than a camel-cased name. The path
// is "instrument/" plus the native type. Every native type here equals its lower-cased class name,
// and as in every other category one entry is "Linked".
NERIX_NODE_CATEGORY(instrument, Instrument,
                    {"Stdcam", "stdcam", "instrument/stdcam"},
                    {"Defaultrawinstrument", "defaultrawinstrument", "instrument/defaultrawinstrument"},
                    {"Idealrectcam", "idealrectcam", "instrument/idealrectcam"},
                    {"Irradsphereview", "irradsphereview", "instrument/irradsphereview"},
                    {"Fisheyecam", "fisheyecam", "instrument/fisheyecam"},
                    {"Lightmap", "lightmap", "instrument/lightmap"},
                    {"Fouriercam", "fouriercam", "instrument/fouriercam"},
                    {"Irradperspview", "irradperspview", "instrument/irradperspview"},
                    {"Materialirrad", "materialirrad", "instrument/materialirrad"},
                    {"Linked", "linked", "instrument/linked"},
                    {"Orthocam", "orthocam", "instrument/orthocam"},
                    {"Realrectcam", "realrectcam", "instrument/realrectcam"},
                    {"Bsdfcapture", "bsdfcapture", "instrument/bsdfcapture"},
                    {"Irradorthoview", "irradorthoview", "instrument/irradorthoview"},
                    {"Spherecam", "spherecam", "instrument/spherecam"},
                    {"Imported", "imported", "instrument/imported"})
