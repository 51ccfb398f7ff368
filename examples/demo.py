"""First steps with vezna.nerix: the module, its node categories and a small node tree."""
from vezna import nerix

nodes = nerix.nodes


def main():
    print("vezna.nerix", nerix.version())
    categories = sorted(name for name in dir(nodes) if isinstance(getattr(nodes, name), type(nerix)))
    print("node categories:", ", ".join(categories))

    spectrum = nodes.avspectrum.Table("angle dependent")
    spectrum.setComments("made by the demo")
    print(repr(spectrum))
    print(spectrum.print())


if __name__ == "__main__":
    main()
