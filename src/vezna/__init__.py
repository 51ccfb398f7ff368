"""Vezna: a spectral light-simulation renderer. The renderer itself is the module `vezna.nerix`.

`VZLIB_PATH` is the folder of the small node library shipped with the package (spectra, materials
and environments in VZXML), for the renderer parameter "library_paths"::

    from vezna import nerix, VZLIB_PATH
    renderer = nerix.Renderer()
    renderer.setParameter("library_paths", VZLIB_PATH)
"""
import os as _os

# Only a path: importing the package does not load the native module.
VZLIB_PATH = _os.path.join(_os.path.dirname(_os.path.abspath(__file__)), "vzlib")
