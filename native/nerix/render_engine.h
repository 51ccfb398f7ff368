// The stand-in's progressive spectral Monte Carlo renderer, laid out in render/: maths and lanes,
// shapes and their Embree scene, the camera, BSDFs, lights, the path integrator and the film. It
// knows nothing of scenes or result objects; the renderer API feeds it a RenderScene and turns
// its Accumulation into a result.
#pragma once

#include "render/film.h"
#include "render/integrator.h"
#include "render/scene.h"
