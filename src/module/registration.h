// Every registration function that the start-up sequence calls.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace py = pybind11;

void bindGlobal(py::module_& module, const std::string& package);
void bindRaw(py::module_& module, const std::string& package);
void bindServer(py::module_& module, const std::string& package);
void bindRenderer(py::module_& module, const std::string& package);
void bindNodeBase(py::module_& nodes, const std::string& package);
void bindGeometry(py::module_& geometries, const std::string& package);
void bindInstance(py::module_& nodes, const std::string& package);
// Makes CSceneHandler and Scene without members, ahead of the classes whose signatures name
// Scene; bindScene adds the members in its place of the sequence.
void declareScene(py::module_ nodes);
void bindScene(py::module_& nodes, const std::string& package);
// Every class pybind11 knows so far; then, once the module's classes are made, a guard on each of
// the classes made since that refuses __class__ assignments across native object kinds.
std::vector<PyTypeObject*> registeredClasses();
void guardClassAssignment(const std::vector<PyTypeObject*>& before);

// Category registrations: each makes nodes.<category>, fills it and returns it.
#define NERIX_CATEGORY_FUNCTIONS(X) \
    X(intlaw, Intlaw)               \
    X(instrument, Instrument)       \
    X(emitter, Emitter)             \
    X(dielectricfunc, Dielectricfunc) \
    X(filter, Filter)               \
    X(layer, Layer)                 \
    X(material, Material)           \
    X(colloid, Colloid)             \
    X(text, Text)                   \
    X(scalarshader, Scalarshader)   \
    X(spectrum, Spectrum)           \
    X(sensor, Sensor)               \
    X(roughness, Roughness)         \
    X(scattering, Scattering)       \
    X(normalshader, Normalshader)   \
    X(image, Image)                 \
    X(output, Output)               \
    X(avspectrum, Avspectrum)       \
    X(medium, Medium)               \
    X(filtershader, Filtershader)   \
    X(setup, Setup)                 \
    X(bsdf, Bsdf)                   \
    X(environment, Environment)     \
    X(rtf, Rtf)

#define NERIX_DECLARE_CATEGORY(cat, Cat) py::module_ bind##Cat##Nodes(py::module_& nodes, std::string package);
NERIX_CATEGORY_FUNCTIONS(NERIX_DECLARE_CATEGORY)
#undef NERIX_DECLARE_CATEGORY
