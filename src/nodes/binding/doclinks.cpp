/*
 * Builds the docstring of a node class from its documentation type path. The path is first looked
 * up in an alias table that either renames the page or maps it to an empty page. A type with a
 * page gets its bold class name followed by a reStructuredText raw-HTML block holding a lazily
 * loaded iframe of that page. A type without a page gets only the bare class name. For example,
 * "bsdf/lambertian_transmitter" embeds the page "bsdf/lambertiantransmitter", while
 * "colloid/linked" returns just the class name.
 */
#include "nodes/binding/doclinks.h"

#include <map>

#ifndef VEZNA_DOC_SITE_BASE
// The site base can be replaced at build time by defining this macro before this point; the
// fallback applies only when it is undefined.
#define VEZNA_DOC_SITE_BASE "https://docs.vezna.example"
#endif

namespace NerixNode {
namespace {

const char* const docSiteBase = VEZNA_DOC_SITE_BASE;

// Type paths whose page lives elsewhere; an empty page means the type has none.
const std::map<std::string, std::string> docPageAliases = {
    {"avspectrum/table", "avspectrum"},
    {"avspectrum/linked", ""},
    {"bsdf/lambertian_transmitter", "bsdf/lambertiantransmitter"},
    {"colloid/default", "colloid"},
    {"colloid/linked", ""},
    {"dielectricfunc/na", "dielectricfunc/absorbance"},
    {"dielectricfunc/nk", "dielectricfunc/complex"},
    {"emitter/linked", ""},
    {"environment/black", ""},
    {"filter/linked", ""},
    {"filter/purkinje", ""},
    {"filtershader/linked", ""},
    {"instrument/fouriercam", ""},
    {"intlaw/mm44", ""},
    {"intlaw/linked", ""},
    {"material/axf_svbrdf", "material/axf-svbrdf"},
    {"material/clone", ""},
    {"material/multi", ""},
    {"normalshader/blend", "normalshader/blendnormal"},
    {"normalshader/switch", "normalshader/switchnormal"},
    {"normalshader/uniform", "normalshader/uniformnormal"},
    {"normalshader/linked", ""},
    {"output/linked", ""},
    {"output/special", "output/specialdisplay"},
    {"roughness/linked", ""},
    {"scattering/linked", ""},
    {"scalarshader/linked", ""},
    {"sensor/linked", ""},
    {"setup/default", "setup"},
    {"setup/linked", ""},
    {"spectrum/cie_xyz", "spectrum/cie-xyz"},
    {"spectrum/triangle", ""},
    {"spectrum/linked", ""},
    {"text/default", ""},
};

}  // namespace

// Paths missing from the alias table are used unchanged as the page, so only renamed or pageless
// types need an entry.
std::string nodeClassDoc(const std::string& className, const std::string& typePath) {
    std::string page = typePath;
    auto it = docPageAliases.find(page);
    if (it != docPageAliases.end()) page = it->second;
    // An alias to the empty page means no reference page exists, so no iframe is produced.
    if (page.empty()) return className;
    // The URL joins the site base, a fixed reference directory and the page with an ".html"
    // suffix. The class name also serves as the iframe id.
    const std::string url = std::string(docSiteBase) + "/vezna" + "2024" + "-docs/reference/nodes/" + page + ".html";
    return "**" + className + "**" + "\n\n" + ".. raw:: html\n\n    <iframe id=\"" + className + "\" src=\"" + url +
           "\" loading=\"lazy\" alt=\"" + url + "\"></iframe>\n";
}

}  // namespace NerixNode
