"""Vezna: a spectral light-simulation renderer. The renderer itself is the module `vezna.nerix`."""
