"""Generated accessor calls and big tables, each against a floor measured in the same run.

Prints ratios; goals: getting and setting one float parameter within 1.5x a trivial bound call
(nerix.version()), an inherited Node method as fast on a node class as on Node, the import within
2x numpy's. Setting a table of 1,000,000 x 3 floats is shown against copying its columns (its
memory is a test: tests/test_tables.py).
"""
import subprocess
import sys
import timeit

import numpy as np


def best(call, number, repeat=7):
    return min(timeit.repeat(call, number=number, repeat=repeat)) / number


def best_of_each(calls, number, rounds=9):
    """The best time per call of each, measured in alternating rounds (a busy machine slows them alike)."""
    times = [float("inf")] * len(calls)
    for _ in range(rounds):
        for i, call in enumerate(calls):
            times[i] = min(times[i], timeit.timeit(call, number=number) / number)
    return times


def import_time(module):
    code = f"import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"
    runs = [float(subprocess.check_output([sys.executable, "-c", code])) for _ in range(5)]
    return min(runs)


def main():
    from vezna import nerix

    n = 200_000
    camera = nerix.nodes.instrument.Stdcam("bench")
    # The setter is timed through a lambda: so is its floor.
    floor, get, call, set_ = best_of_each(
        [nerix.version, camera.getExposure, lambda: nerix.version(), lambda: camera.setExposure(0.5)], n)
    print(f"nerix.version(): {floor * 1e9:.0f} ns")
    print(f"float getter: {get * 1e9:.0f} ns, {get / floor:.2f}x nerix.version() (goal <= 1.5x)")
    print(f"float setter: {set_ * 1e9:.0f} ns, {set_ / call:.2f}x nerix.version() (goal <= 1.5x)")

    plain = nerix.nodes.Node("instrument", "stdcam", "plain")
    inherited, own = best_of_each([camera.name, plain.name], n)
    print(f"Node.name on a node class: {inherited / own:.2f}x on a Node (goal: about 1x)")

    rows = 1_000_000
    columns = {k: np.linspace(0, 1, rows) for k in ("angle", "wavelength", "value")}
    table = nerix.nodes.avspectrum.Table("bench")
    copy = best(lambda: [c.copy() for c in columns.values()], 1, 5)
    set_table = best(lambda: table.setData(columns), 1, 3)
    print(f"setData of {rows} x 3 float64: {set_table * 1e3:.0f} ms, {set_table / copy:.1f}x copying its columns")

    ours, theirs = import_time("vezna.nerix"), import_time("numpy")
    print(f"import vezna.nerix: {ours * 1e3:.1f} ms, {ours / theirs:.2f}x import numpy (goal <= 2x)")


if __name__ == "__main__":
    main()
