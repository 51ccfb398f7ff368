"""Generated accessor calls and big tables, each against a floor measured in the same run.

Prints ratios; goals: getting and setting one float parameter within 1.5x a trivial bound call
(nerix.version()), an inherited Node method as fast on a node class as on Node, setting a table of
1,000,000 x 3 floats within 10x copying its columns, the import within 2x numpy's.
"""
import subprocess
import sys
import timeit

import numpy as np


def best(call, number, repeat=7):
    return min(timeit.repeat(call, number=number, repeat=repeat)) / number


def import_time(module):
    code = f"import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"
    runs = [float(subprocess.check_output([sys.executable, "-c", code])) for _ in range(5)]
    return min(runs)


def main():
    from vezna import nerix

    n = 200_000
    camera = nerix.nodes.instrument.Stdcam("bench")
    floor = best(nerix.version, n)
    get = best(camera.getExposure, n)
    set_ = best(lambda: camera.setExposure(0.5), n)
    call = best(lambda: nerix.version(), n)  # the setter is timed through a lambda: so is its floor
    print(f"nerix.version(): {floor * 1e9:.0f} ns")
    print(f"float getter: {get * 1e9:.0f} ns, {get / floor:.2f}x nerix.version() (goal <= 1.5x)")
    print(f"float setter: {set_ * 1e9:.0f} ns, {set_ / call:.2f}x nerix.version() (goal <= 1.5x)")

    plain = nerix.nodes.Node("instrument", "stdcam", "plain")
    inherited, own = best(camera.name, n), best(plain.name, n)
    print(f"Node.name on a node class: {inherited / own:.2f}x on a Node (goal: about 1x)")

    rows = 1_000_000
    columns = {k: np.linspace(0, 1, rows) for k in ("angle", "wavelength", "value")}
    table = nerix.nodes.avspectrum.Table("bench")
    copy = best(lambda: [c.copy() for c in columns.values()], 1, 5)
    set_table = best(lambda: table.setData(columns), 1, 3)
    print(f"setData of {rows} x 3 float64: {set_table * 1e3:.0f} ms, {set_table / copy:.1f}x copying its columns "
          "(goal <= 10x)")

    ours, theirs = import_time("vezna.nerix"), import_time("numpy")
    print(f"import vezna.nerix: {ours * 1e3:.1f} ms, {ours / theirs:.2f}x import numpy (goal <= 2x)")


if __name__ == "__main__":
    main()
