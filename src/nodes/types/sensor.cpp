// nodes.sensor: named spectral response functions that make the channels of a render result.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

NERIX_NODE_CATEGORY(sensor, Sensor,
                    {"Linked", "linked", "sensor/linked"},
                    {"Energy", "energy", "sensor/energy"},
                    {"Spectralbox", "spectralbox", "sensor/spectralbox"},
                    {"Ciexyz", "ciexyz", "sensor/ciexyz"},
                    {"Custom", "custom", "sensor/custom"})
