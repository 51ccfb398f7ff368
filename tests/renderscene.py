"""Small scenes for render tests, built with the module's own node classes, and a watcher that
collects a renderer's callbacks with bounded waits."""
import threading
import time

import numpy as np

from vezna import nerix

n = nerix.nodes
Renderer = nerix.Renderer

WIDTH, HEIGHT = 32, 24
CAMERA_Z = 5.0


def build_scene(
    spheres=(("ball", (0.0, 0.0, 0.0), 1.0, "diffuse"),),
    camera="Stdcam",
    fov=30.0,
    sky=0.5,
    lamp=5.0,
    reflectance=0.5,
    instrument=True,
    size=(WIDTH, HEIGHT),
    environment=None,
):
    """A camera on the z axis looking at the origin, a uniform sky, a diffuse material "diffuse"
    and an emitting material "lamp"; each sphere is (name, centre, radius, material name or node).
    `environment`: a node that the setup names instead of the sky."""
    scene = n.Scene("render test")
    setup = n.setup.Default("main")
    setup.setEnvironment(environment.name() if environment is not None else "sky")
    nodes = [setup] + ([environment] if environment is not None else [])
    if instrument:
        cam = getattr(n.instrument, camera)("camera")
        cam.setXresolution(size[0])
        cam.setYresolution(size[1])
        cam.setPosition([0.0, 0.0, CAMERA_Z])
        cam.setTarget([0.0, 0.0, 0.0])
        cam.setUp([0.0, 1.0, 0.0])
        if camera == "Stdcam":
            cam.setFov(fov)
        else:
            cam.setWidth(4.0)
        setup.setInstrument("camera")
        nodes.append(cam)
    env = n.environment.Uniform("sky")
    env.setRadiance_value(sky)
    diffuse = n.material.Generic("diffuse")
    diffuse.getBsdf().setReflectance_value(reflectance)
    emitting = n.material.Generic("lamp")
    emitting.setEmissive(True)
    emitting.getEmitter().setRadiance(lamp)
    nodes += [env, diffuse, emitting]
    for node in nodes:
        scene.add(node)
    materials = {"diffuse": diffuse, "lamp": emitting}
    for name, centre, radius, material in spheres:
        scene.add(n.geometries.Sphere(name, radius))
        inst = n.Instance()
        inst.setGeometryName(name)
        m = np.eye(4)
        m[:3, 3] = centre
        inst.setTransform(m)
        if material in materials:
            inst.setMaterial(materials[material])
        else:
            inst.setMaterial(material)
        scene.add(inst)
    return scene


def camera_of(scene):
    return [node for node in scene.getNodes() if node.className() == "instrument"][0]


def with_sensor(scene, sensor):
    """The scene, its camera given a copy of `sensor`."""
    camera_of(scene).setSensor(sensor)
    return scene


def pixel_rays(camera="Stdcam", fov=30.0, size=(WIDTH, HEIGHT), ortho_width=4.0):
    """Origin and direction of the ray through each pixel centre, arrays of shape (w, h, 3):
    x grows to the camera's right, y downwards from the top row. A pinhole camera's `fov` is its
    vertical field of view; an orthographic camera's width its horizontal extent."""
    w, h = size
    sx = (np.arange(w) + 0.5) / w * 2 - 1
    sy = 1 - (np.arange(h) + 0.5) / h * 2
    X, Y = np.meshgrid(sx, sy, indexing="ij")
    if camera == "Stdcam":
        half_height = np.tan(np.radians(fov) / 2)
        half_width = half_height * w / h
        d = np.stack([X * half_width, Y * half_height, -np.ones_like(X)], axis=-1)
        d /= np.linalg.norm(d, axis=-1, keepdims=True)
        o = np.broadcast_to([0.0, 0.0, CAMERA_Z], d.shape)
    else:
        half_width = ortho_width / 2
        half_height = half_width * h / w
        o = np.stack([X * half_width, Y * half_height, np.full_like(X, CAMERA_Z)], axis=-1)
        d = np.broadcast_to([0.0, 0.0, -1.0], o.shape)
    return o, d


def sphere_distance(o, d, centre, radius):
    """Distance along each ray to the sphere (inf for a miss) and the miss distance of the ray
    from the centre (negative inside)."""
    oc = o - np.asarray(centre)
    b = np.sum(oc * d, axis=-1)
    closest = np.linalg.norm(oc - b[..., None] * d, axis=-1)
    disc = radius**2 - closest**2
    t = np.where(disc >= 0, -b - np.sqrt(np.maximum(disc, 0)), np.inf)
    return t, closest - radius


class Watcher:
    """Records what a renderer's five callbacks deliver; every wait has a timeout."""

    def __init__(self, renderer, keep_borrowed=False):
        self.lock = threading.Condition()
        self.states = []
        self.messages = []
        self.finished = []  # copies of the final results
        self.borrowed = []  # the Raw objects as given, when keep_borrowed
        self.updates = 0
        self.statistics = 0
        self.keep_borrowed = keep_borrowed
        renderer.onChange(self._state)
        renderer.onMessage(self._message)
        renderer.onFinish(self._finish)
        renderer.onUpdate(self._update)
        renderer.onStatisticsUpdate(self._stats)

    def _state(self, state):
        with self.lock:
            self.states.append(state)
            self.lock.notify_all()

    def _message(self, node, text, level):
        with self.lock:
            self.messages.append((node, text, level))
            self.lock.notify_all()

    def _finish(self, raw):
        copy = raw.copy()
        with self.lock:
            self.finished.append(copy)
            if self.keep_borrowed:
                self.borrowed.append(raw)
            self.lock.notify_all()

    def _update(self, raw):
        size = (raw.width(), raw.height())
        with self.lock:
            self.updates += 1
            self.update_size = size
            self.lock.notify_all()

    def _stats(self):
        with self.lock:
            self.statistics += 1
            self.lock.notify_all()

    def wait(self, predicate, timeout=30):
        with self.lock:
            return self.lock.wait_for(lambda: predicate(self), timeout)

    def wait_state(self, state, timeout=30, after=0):
        return self.wait(lambda w: state in w.states[after:], timeout)

    def wait_idle(self, timeout=30):
        return self.wait_state(Renderer.idle, timeout)


def local_renderer(threads=2, spp=0.0, action=None):
    r = Renderer()
    r.setParameter("num_threads", threads)
    r.addLocalNode()
    r.setHaltCondition(time=0, spp=spp, action=Renderer.stops if action is None else action)
    return r


def wait_until(predicate, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()
