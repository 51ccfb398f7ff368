// Resolving a file name that must stay inside a folder (a server's working directory, a library
// folder), symbolic links included.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>

#include "internal_nerix.h"

namespace nerix {

Confinement resolveInside(const std::string& folder, const std::string& name, std::string& full, int64_t* size) {
    if (name.empty() || name[0] == '/') return Confinement::Absolute;
    std::stringstream parts(name);
    for (std::string part; std::getline(parts, part, '/');)
        if (part == "..") return Confinement::ParentStep;
    char root[PATH_MAX], resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), root)) return Confinement::NoFolder;
    const std::string joined = std::string(root) + "/" + name;
    if (!::realpath(joined.c_str(), resolved)) return Confinement::Missing;
    const std::string base = std::string(root) == "/" ? "/" : std::string(root) + "/";
    if (std::string(resolved).rfind(base, 0) != 0) return Confinement::Outside;
    struct stat st {};
    if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) return Confinement::NotRegular;
    if (size) *size = st.st_size;
    full = resolved;
    return Confinement::Ok;
}

}  // namespace nerix
