"""Generated accessor calls against a plain module function, and the import against numpy's.

Prints ratios measured in one run; goals: an accessor call within 3x of the plain function, the
import within 2x of numpy's.
"""
import subprocess
import sys
import timeit


def import_time(module):
    code = f"import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"
    runs = [float(subprocess.check_output([sys.executable, "-c", code])) for _ in range(5)]
    return min(runs)


def main():
    from vezna import nerix

    node = nerix.nodes.bsdf.Lambertian("bench") if hasattr(nerix.nodes.bsdf, "Lambertian") else None
    n = 100000
    base = min(timeit.repeat(lambda: nerix.getWorkDir(), number=n, repeat=5)) / n
    if node is not None and hasattr(node, "getReflectance_value"):
        get = min(timeit.repeat(lambda: node.getReflectance_value(), number=n, repeat=5)) / n
        set_ = min(timeit.repeat(lambda: node.setReflectance_value(0.5), number=n, repeat=5)) / n
        print(f"float getter: {get * 1e9:.0f} ns, {get / base:.2f}x a plain module function (goal <= 3x)")
        print(f"float setter: {set_ * 1e9:.0f} ns, {set_ / base:.2f}x a plain module function (goal <= 3x)")
    else:
        print("no float accessor available to measure")
    ours, theirs = import_time("vezna.nerix"), import_time("numpy")
    print(f"import vezna.nerix: {ours * 1e3:.1f} ms, {ours / theirs:.2f}x import numpy (goal <= 2x)")


if __name__ == "__main__":
    main()
