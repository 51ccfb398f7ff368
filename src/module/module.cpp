// The module's door: the start-up sequence that builds vezna.nerix in a fixed order.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "module/gil.h"
#include "module/registration.h"
#include "nerix.h"
#include "nerixNode.h"

namespace {

// A function-local static built on the first call and kept until the process ends, so the
// reference handed to every binder stays valid for as long as any of them holds it.
const std::string& packageName() {
    static const std::string name = "vezna";
    return name;
}

// The __doc__ of each category submodule, in registration order.
const char* const categoryDocs[] = {
    "\nAn interface law models the polarized reflection and transmission coefficients of a surface, as a function of the incident vector. The most known one is given by Fresnel equations, corresponding to a raw interface between two refractive indices. Reflection and transmission may differ from Fresnel equations if the surface is not a simple refractive index jump, for instance when a thin film is inserted.\n",
    "\nInstruments are the \u201cprobes\u201d in your scene. They gather light and generate the result images. No simulation can be run without an instrument.\nYou may define multiple instruments, for instance several cameras. The active instrument for the simulation is chosen using the vezna.nerix.nodes.setup\n",
    "\nAn emitter defines the light emission properties of a surface. It is assigned to a material.\n",
    "\nDielectric function A dielectric function describes volumetric optical properties. Currently, this includes refractive index and light absorption properties, generalized to complex refractive indices or, equivalently, permittivity (also called dielectric function).\n",
    "\nA filter performs a post treatment step on the buffer image or table. They are chained in the output node, which defines the full post treatment.",
    "\nA Layer set is an object which stores layer visibility and materials overrides.\nDefining multiple layer set objects allows storing various scene configurations and recalling them quickly.\n",
    "\nMaterials control the optical properties of geometry surfaces, such as reflectance, glossiness, roughness, transparency or light emittance.\nWhen exporting the scene from a CAD software, each surface is given a material name. Some basic materials (generally diffuse) with the matching names are created in the process. After loading the scene in Vezna\u2122, you can edit these materials, to give them more realistic properties. You can also link them to existing materials, or import previously exported Vezna\u2122 materials.\n",
    "\nThe colloid node allows to define a particle distribution. This node is only used in the Mie medium .\n",
    "",
    "\nA scalar shader returns a scalar real value as a function of shading parameters (UV coordinates, world-space position and normal, etc\u2026). For instance, it may describe thickness of a coating, or the roughness of a surface.\n",
    "\nA spectrum element describes a wavelength-dependent parameter. They are used for describing light sources, material properties, instrument sensivities, \u2026\n",
    "\nA sensor provide a list of named spectral response functions, which will convert spectral simulation result to integrated channel values. For instance, CIE XYZ observer spectra will be used for generating absolute colorimetry pictures. Various other data can be generated : eye cell response, spectral pictures using bucket channels, energy\u2026\n",
    "\nA roughness node describes a 2D surface slope distribution. It may model a broad range of surface finishes, including anisotropic and measure-based ones.\n",
    "\nScattering The scattering node controls the volumic scattering properties of a medium.\n",
    "\nA normal shader alters the surface normal of a geometry, as a function of the original normal and shading parameters (UV coordinates, world-space position, etc\u2026). For instance, it may be used to model small distortions over a glazing, without the need to distort the geometry.\n",
    "\nImages allow loading image files for used in various object properties, such as surface textures.\n",
    "\nOutput defines how simulation data are displayed on screen and saved to result files. It may include a list of filter nodes.\nOutput may be modified on the fly during render, using the output toolbox, or by right clicking on the result tab.\n",
    "\nAn angle variable spectrum describes, as its name suggests, a spectrum that depends on an angle, generally an angle of incidence. It is used by various nodes, such as Mixed tabulated interface law or Tabulated scattering.\n",
    "\nMedia control the optical properties of volumes, such as refractive index and light extinction.\nTo fill a closed geometry volume with a medium, the geometry must be assigned a material, and this material must define that the surface marks the entrance to a different medium.\n",
    "\nA filter shader returns a spectrum as a function of shading parameters (UV coordinates, world-space position and normal, etc\u2026). For instance, it may describe the spectral color of a diffuse material, and this color may vary across the object\u2019s surface.\n",
    "\nA Setup is an object which defines the main simulation parameters.\nDefining multiple setup objects allows storing various simulation scenarii and recalling them quickly. The active setup is chosen using vezna.nerix.Scene.setActiveSetup\n",
    "\nA BSDF or Bidirectional scattering distribution function is a general representation of the reflective and transmissive optical properties of surfaces.\nThe terms BRDF and BTDF are often used for reflection and transmission. BSDF is a generic term for both.\n",
    "\nEnvironments are light sources located at infinity. They describe light coming from outside your scene, such as daylight. The other type of light source in Vezna\u2122 is a geometry object whose material has light emission properties.\nYou may define multiple environments, for instance several weather conditions for daylight. The active environment is chosen using the vezna.nerix.nodes.setup.\n",
    "\nA RTF, or Ray Transfer Function, is constructed using a fitting method that finds a polynomial as an interpolating function.\nThis node is exclusively used for the Imported camera Node and contains all associated data and information.\nThese data are generated by the Camera importer and cannot be edited like other parameters.\n",
};

// The submodule that def_submodule gives later, without setting it on the module yet.
py::module_ unattachedSubmodule(const py::module_& m, const char* name) {
    // PyModule_GetName gives the module's full dotted name, so a module imported as vezna.nerix
    // yields vezna.nerix.nodes; a null result leaves a Python error set, which error_already_set
    // carries out as a C++ exception.
    const char* parent = PyModule_GetName(m.ptr());
    if (!parent) throw py::error_already_set();
    // PyImport_AddModule returns the sys.modules entry of that name, creating an empty module
    // there if none exists; def_submodule reaches the same entry later, so the classes declared
    // into it now are in the module it attaches.
    PyObject* sub = PyImport_AddModule((std::string(parent) + "." + name).c_str());
    if (!sub) throw py::error_already_set();
    // PyImport_AddModule hands back a borrowed reference, so reinterpret_borrow takes a reference
    // of its own for the returned handle.
    return py::reinterpret_borrow<py::module_>(sub);
}

// The exit hook empties the message slot while the interpreter is still alive.
void clearMessageCallbackAtExit() {
    // The package is looked up again through import rather than kept in a variable, and passing
    // None empties the slot, releasing the callable set by user code while the interpreter can
    // still destroy it.
    py::module_::import("vezna").attr("nerix").attr("onMessage")(py::none());
}

// The order below matters: a class must exist before a later signature names it, the library
// starts only after the node base is bound, and the class snapshot comes before any class is made.
void moduleInit(py::module_& m) {
    const std::string& package = packageName();
    // Taken before this module makes any class, so guardClassAssignment acts only on the classes
    // created between this snapshot and its own call.
    const std::vector<PyTypeObject*> foreignClasses = registeredClasses();
    // The first exit hook registered runs last: after the renderers and servers are shut down,
    // the native threads' callbacks end.
    py::module_::import("atexit").attr("register")(py::cpp_function(&Nerix::CallbackEntrance::close));
    bindGlobal(m, package);
    bindRaw(m, package);
    bindServer(m, package);
    // Renderer.start names Scene: the class exists first (in `nodes`, which becomes an attribute
    // of the module only in its own place below) so that the signature shows its Python name.
    declareScene(unattachedSubmodule(m, "nodes"));
    bindRenderer(m, package);
    // def_submodule attaches the module that already holds CSceneHandler and Scene as m.nodes, so
    // the node base and the categories land beside them.
    py::module_ nodes = m.def_submodule("nodes");
    bindNodeBase(nodes, package);
    // The library is initialized and its nodes registered after the node base classes exist and
    // before any category binder runs.
    nerixGlobalInitialize(false, "");
    nerixNode_register();

    // One entry per category, in NERIX_CATEGORY_FUNCTIONS order, so index i here and in
    // categoryDocs refer to the same category.
    std::vector<py::module_> categories;
// Each X(cat, Cat) entry expands to a push_back of that binder's result; X(material, Material)
// becomes categories.push_back(bindMaterialNodes(nodes, package)), the seventh entry, index 6.
#define NERIX_BIND_CATEGORY(cat, Cat) categories.push_back(bind##Cat##Nodes(nodes, package));
    NERIX_CATEGORY_FUNCTIONS(NERIX_BIND_CATEGORY)
#undef NERIX_BIND_CATEGORY
    static_assert(sizeof(categoryDocs) / sizeof(categoryDocs[0]) == 24, "one docstring per category");
    // The bound is the number of categories built, 24, so every index falls inside categoryDocs;
    // categories[6], material, receives the materials text at index 6.
    for (size_t i = 0; i < categories.size(); ++i) categories[i].attr("__doc__") = py::str(categoryDocs[i]);

    // geometries hangs under nodes and is made after every category submodule.
    py::module_ geometries = nodes.def_submodule("geometries");
    bindGeometry(geometries, package);
    bindInstance(nodes, package);
    // Scene's members are added only after the categories, geometries and instances are bound.
    bindScene(nodes, package);
    // Runs after the last class of the module is made, so each class created since the snapshot is
    // guarded.
    guardClassAssignment(foreignClasses);

    // atexit runs its hooks last-registered first, so this hook clears the message callback before
    // CallbackEntrance::close, registered at the start, runs.
    py::module_::import("atexit").attr("register")(py::cpp_function(&clearMessageCallbackAtExit));
}

}  // namespace

// pybind11's module definition checks the interpreter version against the one the module was
// built for, and turns a failing start-up into ImportError "initialization failed" (with the
// Python error as its cause) or an ImportError carrying a C++ exception's message.
PYBIND11_MODULE(nerix, m) {
    // The extension module itself gets no docstring; its category submodules receive theirs inside
    // moduleInit.
    m.attr("__doc__") = py::none();
    // An exception thrown in moduleInit stops the start-up at that step: the exit hook for close
    // stays registered, while the later steps, including the hook that clears the callback, never
    // run.
    moduleInit(m);
}
