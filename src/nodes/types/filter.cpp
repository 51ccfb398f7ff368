// nodes.filter: post-treatment steps of result images and tables, chained in an output.
#include "module/registration.h"
#include "nodes/binding/nodeclass.h"

// Twenty filter types, each given as a capitalised name, its lowercase type and the "filter/" path
// built from that type; the entry order follows no sorting. A new entry would follow the same
// pattern: the name keeps the type's spelling with only its first letter raised, even where the
// type joins several words, as Spectoxyz, Histogramautogain and Sphereresolutionfix show.
NERIX_NODE_CATEGORY(filter, Filter,
                    {"Watermark", "watermark", "filter/watermark"},
                    {"Merge", "merge", "filter/merge"},
                    {"Glare", "glare", "filter/glare"},
                    {"Sphereresolutionfix", "sphereresolutionfix", "filter/sphereresolutionfix"},
                    {"Spectraltohv", "spectraltohv", "filter/spectraltohv"},
                    {"Resize", "resize", "filter/resize"},
                    {"Spectoxyz", "spectoxyz", "filter/spectoxyz"},
                    {"Gain", "gain", "filter/gain"},
                    {"Illuminance", "illuminance", "filter/illuminance"},
                    {"Histogramautogain", "histogramautogain", "filter/histogramautogain"},
                    {"Gaussianblur", "gaussianblur", "filter/gaussianblur"},
                    {"Noisekiller", "noisekiller", "filter/noisekiller"},
                    {"Linked", "linked", "filter/linked"},
                    {"Reinhardlocal", "reinhardlocal", "filter/reinhardlocal"},
                    {"Isosensitivity", "isosensitivity", "filter/isosensitivity"},
                    {"Drago", "drago", "filter/drago"},
                    {"Reinhardglobal", "reinhardglobal", "filter/reinhardglobal"},
                    {"Averageautogain", "averageautogain", "filter/averageautogain"},
                    {"Purkinje", "purkinje", "filter/purkinje"},
                    {"Spectocustom", "spectocustom", "filter/spectocustom"})
