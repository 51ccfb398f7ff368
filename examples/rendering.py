"""What the examples share: showing the library's messages, and rendering a scene to a number of
samples per pixel and waiting for it.

    from rendering import render_until, show_messages
    show_messages()
    raw = render_until(renderer, scene, spp=64)   # a Raw of our own, or None (the reason printed)
"""
import sys
import threading

from vezna import nerix


def show_messages():
    """Prints the library's warnings and errors to stderr. The library says what went wrong (a
    scene file it cannot read, a value that is not one of a parameter's choices, a scene it cannot
    render) only through messages; the calls themselves answer just False, None or nothing. The
    module's callback gets every message, those of renderers too."""

    def on_message(message, level):
        if level >= nerix.messageType.Warning:
            print(f"\n{level.name}: {message}", file=sys.stderr)

    nerix.onMessage(on_message)


def render_until(renderer, scene, spp, timeout=600, progress=None):
    """Renders `scene` (a Scene, or a scene file name relative to nerix.getWorkDir()) on the render
    nodes already added to `renderer` until it reaches `spp` samples per pixel, and returns a copy
    of the result, or None when the render could not start or did not end in time. Shows the
    progress on one line (by default when the output is a terminal)."""
    if progress is None:
        progress = sys.stdout.isatty()
    finished = threading.Event()
    idle = threading.Event()
    result = []

    def on_finish(raw):
        # The Raw passed here is the renderer's own, reset by its next render: keep a copy.
        result.append(raw.copy())
        finished.set()

    def on_change(state):
        # The finish callback comes first; the renderer takes a new start() once idle.
        if state == nerix.Renderer.idle and finished.is_set():
            idle.set()

    def on_statistics():
        done = renderer.getStatistic(nerix.Renderer.spp)
        rate = renderer.getStatistic(nerix.Renderer.spsaverage)
        print(f"\rrendering: {done:6.1f} / {spp:g} spp, {rate / 1e6:6.2f} Msamples/s", end="", flush=True)

    renderer.onFinish(on_finish)
    renderer.onChange(on_change)
    if progress:
        renderer.onStatisticsUpdate(on_statistics)
    renderer.setHaltCondition(time=0, spp=spp, action=nerix.Renderer.stops)
    if not renderer.start(scene):
        print("the render could not start", file=sys.stderr)
        return None
    ended = finished.wait(timeout) and idle.wait(60)
    if progress:
        print()
        # This callback refers to the renderer: a cycle that Python cannot collect, which would
        # keep the renderer and its last result in memory for good.
        renderer.onStatisticsUpdate(None)
    if not ended:
        renderer.stop()
        print("the render did not finish in time", file=sys.stderr)
        return None
    return result[0]
