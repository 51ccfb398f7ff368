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

    node = nerix.nodes.avspectrum.Table("bench")
    n = 100000
    # A plain method of the module that returns a float, through one native call.
    renderer, spp = nerix.Renderer(), nerix.Renderer.spp
    base = min(timeit.repeat(lambda: renderer.getStatistic(spp), number=n, repeat=5)) / n
    if node is not None and hasattr(node, "getScale"):
        get = min(timeit.repeat(lambda: node.getScale(), number=n, repeat=5)) / n
        set_ = min(timeit.repeat(lambda: node.setScale(0.5), number=n, repeat=5)) / n
        print(f"float getter: {get * 1e9:.0f} ns, {get / base:.2f}x Renderer.getStatistic (goal <= 3x)")
        print(f"float setter: {set_ * 1e9:.0f} ns, {set_ / base:.2f}x Renderer.getStatistic (goal <= 3x)")
    else:
        print("no float accessor available to measure")
    plain = nerix.nodes.Node("avspectrum", "table", "plain")
    inherited = min(timeit.repeat(node.name, number=n, repeat=5)) / n
    own = min(timeit.repeat(plain.name, number=n, repeat=5)) / n
    print(f"Node.name on a node class: {inherited / own:.2f}x on a Node (goal: about 1x)")
    ours, theirs = import_time("vezna.nerix"), import_time("numpy")
    print(f"import vezna.nerix: {ours * 1e3:.1f} ms, {ours / theirs:.2f}x import numpy (goal <= 2x)")


if __name__ == "__main__":
    main()
