// Render results: the Raw class, its quantity enumeration and Image8bitInfo.
#include "raw/raw.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "module/arrays.h"
#include "module/registration.h"

namespace Nerix {
namespace {

namespace py = pybind11;

// ---- byte streams from the library ----

int appendByte(void* user, char byte) {
    // user is the NerixRaw handed to the library together with a sink; getImage8bitProfile,
    // getInstrument and getOutput pass &s. The streamed bytes therefore pile up in that raw's
    // byteBuffer until takeBytes copies them out. Every byte is accepted, since the sink returns 1
    // each time.
    static_cast<NerixRaw*>(user)->byteBuffer.push_back(byte);
    return 1;
}
// One sink per stream, as the library is told which stream it feeds.
int outputByteSink(void* user, char byte) { return appendByte(user, byte); }
// All three sinks feed the same byteBuffer, so each binding calls takeBytes right after its native
// call. Bytes from two streams with no take in between would come back joined in one bytes object.
int instrumentByteSink(void* user, char byte) { return appendByte(user, byte); }
int profileByteSink(void* user, char byte) { return appendByte(user, byte); }

py::bytes newBytes(const char* data, size_t size) {
    // A null source makes an uninitialised bytes object of the right size, which the memcpy below
    // fills, so the data is copied only once. If Python can't allocate, its pending error is
    // cleared so that only the C++ exception reaches the caller.
    PyObject* b = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size));
    if (!b) {
        PyErr_Clear();
        throw std::runtime_error("Could not allocate bytes object!");
    }
    char* to = PyBytes_AS_STRING(b);
    // A large copy goes into huge pages where the system gives them on request: a fault for
    // every 4 KiB costs about as much as copying its bytes.
    constexpr uintptr_t kPage = 4096;
    // Below 4 MiB no advice is given at all; at or above it, only the whole 4 KiB pages lying
    // inside the buffer are advised.
    constexpr size_t kLarge = size_t(4) << 20;
    if (size >= kLarge) {
        // madvise wants a page-aligned start, so the start is rounded up and the end rounded down.
        // Example: to = 0x10000010 with size = 5 MiB gives from = 0x10001000 and end = 0x10500000,
        // leaving the partial first and last pages out. The call's result is ignored, and a
        // refused hint leaves the copy below unchanged.
        const uintptr_t from = (reinterpret_cast<uintptr_t>(to) + kPage - 1) & ~(kPage - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(to) + size) & ~(kPage - 1);
        if (end > from) ::madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);
    }
    std::memcpy(to, data, size);
    // reinterpret_steal adopts the reference returned by PyBytes_FromStringAndSize instead of
    // adding one, so the object's only owner is the returned py::bytes.
    return py::reinterpret_steal<py::bytes>(b);
}

// Copies what the library streamed and empties the staging buffer (its storage stays).
py::bytes takeBytes(NerixRaw& raw) {
    // The guard's destructor runs after newBytes has copied, and also when newBytes throws, so
    // even a failed take leaves byteBuffer empty for the next stream.
    struct Clear {
        std::vector<char>& b;
        ~Clear() { b.clear(); }
    } clear{raw.byteBuffer};
    return newBytes(raw.byteBuffer.data(), raw.byteBuffer.size());
}

// `size` bytes of `data` go to the library: never more than it holds.
void checkDataSize(const std::string& data, int64_t size) {
    // A size of 0 is allowed and passes no bytes. For 10 bytes of data, 10 passes, while 11 or -1
    // raise ValueError before the library is called.
    if (size < 0 || uint64_t(size) > data.size())
        throw py::value_error("size must be between 0 and the length of data (" + std::to_string(data.size()) + ")");
}

// w * h * c in 64 bits, MemoryError when it can't be a buffer.
size_t elementCount(int64_t w, int64_t h, int64_t c) {
    int64_t n;
    // The builtins return true on overflow, and n is reused for the second product. A negative
    // size, a product past int64, or more floats than PTRDIFF_MAX bytes can hold all throw
    // std::bad_alloc, which pybind11 turns into MemoryError. For example, a width of -1 ends here
    // before anything is allocated.
    if (w < 0 || h < 0 || c < 0 || __builtin_mul_overflow(w, h, &n) || __builtin_mul_overflow(n, c, &n) ||
        uint64_t(n) > uint64_t(PTRDIFF_MAX) / sizeof(float))
        throw std::bad_alloc();
    return size_t(n);
}

// One-dimensional arrays of length 0, returned when there is nothing to read; their shape is (0,)
// whatever the raw's size.
py::array emptyFloat32() { return py::array_t<float>(std::vector<py::ssize_t>{0}); }
py::array emptyUint8() { return py::array_t<uint8_t>(std::vector<py::ssize_t>{0}); }

using FloatBuffer = std::vector<float, DefaultInitAllocator<float>>;

// ---- methods with more than one native call ----

py::array pixels(NerixRaw& self, Quantity quantity) {
    // w, h and c come from the library as int. elementCount rejects any negative one and gives 0
    // when any of them is 0.
    int w = nerixRawWidth(self.handle);
    int h = nerixRawHeight(self.handle);
    int c = nerixRawChannelCount(self.handle);
    size_t n = elementCount(w, h, c);
    FloatBuffer values(n);
    int q = static_cast<int>(quantity);
    // With n = 0 the native call is skipped and an empty (w, h, c) array comes back. The fallback
    // runs only when the bulk read returns false. It fills values with x outermost and channel
    // innermost, at index (x * h + y) * c + ch.
    if (n > 0 && !nerixRawGetLightQuantities(self.handle, -1, q, values.data(), int64_t(n))) {
        // The library refused the bulk read: ask value by value.
        size_t i = 0;
        for (int x = 0; x < w; ++x)
            for (int y = 0; y < h; ++y)
                for (int ch = 0; ch < c; ++ch) values[i++] = float(nerixRawGetLightQuantity(self.handle, ch, x, y, q));
    }
    // The strides read the buffer in that same order. For w = 2, h = 3, c = 3, pixel x = 1, y = 2,
    // channel 1 sits at index (1 * 3 + 2) * 3 + 1 = 16, and its byte offset 1 * 36 + 2 * 12 + 1 *
    // 4 = 64 is 16 floats.
    py::ssize_t sc = py::ssize_t(sizeof(float));
    return ownedArray(std::move(values), {w, h, c}, {py::ssize_t(h) * c * sc, py::ssize_t(c) * sc, sc});
}

py::array metaPixels(NerixRaw& self, const std::string& name) {
    // SNR is generated on demand before the check, so "snr" is found even when it was not computed
    // earlier; every other name must already exist in the raw.
    if (name == "snr") nerixRawGenerateSNR(self.handle);
    if (!nerixRawHasMetaChannel(self.handle, name.c_str())) {
        // An unknown or uncomputed name prints this text to Python's stdout and returns an empty
        // array; no exception is raised.
        py::print(name, "is not computed nor a valid channel.\n Valid channels are: \"variance\",\"spp\",\"snr\",\"depth\"");
        return emptyFloat32();
    }
    int w = nerixRawWidth(self.handle);
    int h = nerixRawHeight(self.handle);
    // idx is passed as the channel argument of the reads below, always with quantity 0.
    int idx = nerixRawChannelIndex(self.handle, name.c_str());
    // A zero or negative height, or a negative width, stops here. A zero width passes and gives n
    // = 0, so the native read is skipped.
    if (w < 0 || h <= 0) return emptyFloat32();  // nothing to read
    size_t n = elementCount(w, h, 1);
    std::vector<float> values(n);
    if (n > 0 && !nerixRawGetLightQuantities(self.handle, idx, 0, values.data(), int64_t(n))) {
        size_t i = 0;
        // Same fallback as in pixels with a single channel, so the value at (x, y) lands at index
        // x * h + y.
        for (int x = 0; x < w; ++x)
            for (int y = 0; y < h; ++y) values[i++] = float(nerixRawGetLightQuantity(self.handle, idx, x, y, 0));
    }
    // w and h are passed in that order, matching the x-major fill above.
    return vectorToNumpy2D(std::move(values), w, h);
}

py::array getImage8bit(NerixRaw& self) {
    int w = 0, h = 0, stride = 0, alignment = 0;
    // When the library reports no layout, the result is a (0,) uint8 array rather than one shaped
    // (h, w, 4).
    if (!nerixRawGetImage8bitInfo(self.handle, &w, &h, &stride, &alignment)) return emptyUint8();
    // The buffer is sized from this layout: refuse one that the rows would not fit.
    bool powerOfTwo = alignment > 0 && (alignment & (alignment - 1)) == 0;
    // aligned_alloc accepts only power-of-two alignments. Each row holds 4 bytes per pixel, so w =
    // 100 needs a stride of at least 400.
    if (!powerOfTwo || w < 0 || h < 0 || int64_t(stride) < 4 * int64_t(w)) return emptyUint8();
    py::array_t<uint8_t> out(std::vector<py::ssize_t>{h, w, 4});
    // A zero width or height returns the (h, w, 4) array empty, without allocating or asking the
    // library for pixels.
    if (int64_t(w) * h == 0) return std::move(out);

    uint64_t size = uint64_t(stride) * uint64_t(h);
    // The size is rounded up to a multiple of the alignment. With stride 400, h 3 and alignment
    // 64, size is 1200, which leaves remainder 48, so 16 are added for 1216.
    if (size % uint64_t(alignment)) size += uint64_t(alignment) - size % uint64_t(alignment);
    if (size > uint64_t(PTRDIFF_MAX)) throw std::bad_alloc();
    // The buffer from an earlier call is freed only now, so self holds at most one image8bitBuffer
    // between calls; this one also stays allocated after the method returns.
    std::free(self.image8bitBuffer);
    self.image8bitBuffer = nullptr;
    // aligned_alloc wants at least the alignment of a pointer on some systems.
    size_t align = std::max<size_t>(size_t(alignment), sizeof(void*));
    // aligned_alloc expects a size that is a multiple of the alignment. With alignment 1 raised to
    // 8 and size 1201, bytes becomes 1208.
    size_t bytes = (size_t(size) + align - 1) / align * align;
    self.image8bitBuffer = static_cast<uint8_t*>(std::aligned_alloc(align, bytes));
    if (!self.image8bitBuffer) throw std::bad_alloc();
    nerixRawGetImage8bit(self.handle, self.image8bitBuffer);

    // The buffer is read as h rows of stride bytes each.
    uint8_t* dst = out.mutable_data();
    // Each row's w * 4 pixel bytes are copied and the stride padding is dropped. With w = 100 and
    // stride 416, row 2 is read from byte 832 and written at byte 800.
    for (int y = 0; y < h; ++y)
        std::memcpy(dst + size_t(y) * size_t(w) * 4, self.image8bitBuffer + size_t(y) * size_t(stride), size_t(w) * 4);
    return std::move(out);
}

Image8bitInfo getImage8bitInfo(NerixRaw& self) {
    Image8bitInfo info;
    int w = 0, h = 0, stride = 0, alignment = 0;
    // Unlike getImage8bit, nothing is checked here, so whatever layout the library reports is
    // passed on. On failure only succeed is set, and the other fields keep the values
    // Image8bitInfo is constructed with.
    info.succeed = nerixRawGetImage8bitInfo(self.handle, &w, &h, &stride, &alignment);
    if (info.succeed) {
        info.width = w;
        info.height = h;
        info.stride = stride;
        info.alignment = alignment;
    }
    return info;
}

py::list getOutputFormat(NerixRaw& self) {
    // One native call per index from 0 to n - 1; n = 0 yields an empty list.
    uint32_t n = nerixRawGetOutputFormatSize(self.handle);
    py::list out;
    for (uint32_t i = 0; i < n; ++i) out.append(py::str(keptString(nerixRawGetOutputFormat(self.handle, i))));
    return out;
}

py::bytes writeResultBytes(NerixRaw& self, const std::string& format) {
    int32_t size = 0;
    char* text = nerixRawWriteResultBytes(self.handle, &size, format.c_str());
    // A null result raises before any copy, and before the release guard below exists, so
    // freeCharArray is never handed null.
    if (!text) throw std::logic_error("basic_string: construction from null is not valid");
    // A positive size gives the byte count. Zero or less falls back to treating text as
    // NUL-terminated, so size 0 with "abc" yields 3 bytes.
    size_t length = size > 0 ? size_t(size) : std::strlen(text);
    // The guard frees the library's text after newBytes has copied it, and also when newBytes
    // throws.
    struct Free {
        char* t;
        ~Free() { freeCharArray(t); }
    } release{text};
    return newBytes(text, length);
}

// ---- docstrings ----

const char* const kRawDoc = R"(
    Aims to handle Vezna's outputs

    There is no explicit constructor for this class.
    You can get one by copying an existing :class:`nerix.Raw`, by loading one from file, or from a callback.

    .. code-block:: python

        from vezna import *

        # load a vzraw file
        raw = nerix.Raw.readVzraw("/somewhere/result.vzraw")

        # load an .exr file
        raw = nerix.Raw.readOpenExr("/somewhere/result.exr")

        # copy a raw
        other = raw.copy()

        # receive a raw in a callback
        def update(raw):
            print(raw.width(), raw.height())

        renderer = nerix.Renderer()
        renderer.onUpdate(update)
)";

// Shared tail of the writeResult and writeResultBytes docstrings.
const char* const kFormatsList = R"(
        Possible formats:

        - Images

          - jpg
          - png
          - exr
          - hdr

        - Table

          - csv

        - Glare report UGR (Unified Glare Rating)

          - csv
          - txt
          - html
)";

// The package name is spliced in so the cross-reference and the import line name the package
// passed to bindRaw.
std::string pixelsDoc(const std::string& pkg) {
    return R"(Retrieves a copy of pixels data as a numpy array

        Shape is (width, height, channel)

        Number of channels depends on your sensor :

        - CIE-XYZ: 3 channels (X, Y, Z)
        - Spectral boxes: N channels, depends on your discretization (default: 41)
        - Energy: 1 channel, E

        For a spectral boxes sensor, the wavelength of each channel is given by :meth:`)" +
           pkg + R"(.nerix.Raw.channelWavelength`

        .. code-block:: python

            from )" +
           pkg + R"( import *

            raw = nerix.Raw.readVzraw("/somewhere/result.vzraw")
            pixels = raw.pixels()
            print(pixels.shape)
            wavelengths = [raw.channelWavelength(i) for i in range(0, raw.channelCount())]
            print(wavelengths)
)";
}

const char* const kMetaPixelsDoc = R"(Retrieves a copy of meta pixels data as a numpy array

        Shape is (width, height)

        Possible meta channels are:

        - "variance": the variance
        - "spp": samples per pixel
        - "snr": signal to noise ratio
        - "depth": distance [m] between camera optical center and first encounter surfaces
)";

// Built like pixelsDoc, with the package name in the import line and in the reference to filter.
std::string image8bitDoc(const std::string& pkg) {
    return R"(Get the BGRA image as a numpy array

        It follows the OpenCV memory layout: interleaved BGRA channels stored in row-major order. 
        It means that the shape of the numpy array is (height, width, 4).
        You can then directly call OpenCV methods on this numpy array.

        .. code-block:: python

            from )" +
           pkg + R"( import *
            import cv2

            raw = nerix.Raw.readVzraw("/somewhere/result.vzraw")
            cv2.imwrite("/somewhere/raw.png", raw.getImage8bit())
            raw.filter()
            cv2.imwrite("/somewhere/filtered.png", raw.getImage8bit())

        If you need to write the ICC profile to your image, you can use pillow:

        .. code-block:: python

            from PIL import Image

            rgba = raw.getImage8bit()[:, :, [2, 1, 0, 3]]
            Image.fromarray(rgba).save("/somewhere/image.png", icc_profile=raw.getImage8bitProfile())

        Note: the output filters (denoising, tone mapping) apply only after a call of :meth:`)" +
           pkg + R"(.nerix.Raw.filter`
)";
}

std::string image8bitInfoDoc(const std::string& pkg) {
    return R"(Retrieve memory info about the 8-bit image buffer

        .. code-block:: python

            from )" +
           pkg + R"( import nerix

            info = raw.getImage8bitInfo()
            if info.succeed:
                print(info.width, info.height, info.stride, info.alignment)
            else:
                print("The raw is invalid (freed) or the stride is negative or null")
)";
}

// Only the cross-reference to the quantity enumerator depends on the package.
std::string lightQuantityDoc(const std::string& pkg) {
    return "Gets a light quantity for given channel, x/y position, and quantity\n\n        Quantity is on of a :meth:`" +
           pkg + ".nerix.Raw.quantity` enumerator ";
}

}  // namespace
}  // namespace Nerix

void bindRaw(py::module_& m, const std::string& package) {
    using namespace Nerix;
    using R = NerixRaw;

    // The docstrings built from the package name must outlive the module.
    static std::string pixelsText, image8bitText, image8bitInfoText, lightQuantityText;
    // Reassigned on each call of bindRaw from the package passed in that call.
    pixelsText = pixelsDoc(package);
    image8bitText = image8bitDoc(package);
    image8bitInfoText = image8bitInfoDoc(package);
    lightQuantityText = lightQuantityDoc(package);

    // Held by shared_ptr; getImage8bitInfo returns the struct by value and pybind11 wraps that
    // copy.
    py::class_<Image8bitInfo, std::shared_ptr<Image8bitInfo>> info(m, "Image8bitInfo");
    // The repr leaves out succeed, so after a failed query it prints whatever width, height,
    // stride and alignment the struct was built with.
    info.def("__repr__", [](const Image8bitInfo& i) {
        return "Image8bitInfo => width: " + std::to_string(i.width) + " height: " + std::to_string(i.height) +
               " stride: " + std::to_string(i.stride) + " alignment: " + std::to_string(i.alignment);
    });
    info.def_readonly("succeed", &Image8bitInfo::succeed)
        .def_readonly("width", &Image8bitInfo::width)
        .def_readonly("height", &Image8bitInfo::height)
        .def_readonly("stride", &Image8bitInfo::stride)
        .def_readonly("alignment", &Image8bitInfo::alignment);

    // The handle base class is bound first, because pybind11 needs a base type registered before
    // Raw can name it.
    bindHandlerClass<nerix_raw_t>(m, "CRawHandler");

    // Raw derives from CHandler<nerix_raw_t> and is held by shared_ptr, so copy can return a
    // std::shared_ptr<R> directly.
    py::class_<R, CHandler<nerix_raw_t>, std::shared_ptr<R>> raw(m, "Raw");
    raw.attr("__doc__") = kRawDoc;

    // The enum is nested in Raw, so Python sees Raw.quantity. py::arithmetic lets its values be
    // compared and combined as integers, and export_values also puts each name on Raw itself, e.g.
    // Raw.SceneRadiance.
    py::enum_<Quantity>(raw, "quantity", py::arithmetic(), "Enumerator for raw quantities")
        .value("Raw", Quantity::Raw)
        .value("SensorIrradiance", Quantity::SensorIrradiance)
        .value("SceneRadiance", Quantity::SceneRadiance)
        .value("SceneIrradiance", Quantity::SceneIrradiance)
        .value("SensorPower", Quantity::SensorPower)
        .value("SensorExposure", Quantity::SensorExposure)
        .value("ComputedBSDF", Quantity::ComputedBSDF)
        .export_values();

    // Every string the library returns to Python goes through keptString; the lambdas below
    // capture this wrapper by value.
    auto text = [](const char* s) { return keptString(s); };

    raw.def(
        "copy",
        [](R& self) {
            // A raw with no handle copies to another raw with no handle, without calling the
            // library.
            nerix_raw_t* h = self.handle ? nerixRawCopy(self.handle) : nullptr;
            return std::make_shared<R>(h, false);
        },
        "Returns a copy of this raw");
    raw.def("width", [](R& s) { return nerixRawWidth(s.handle); }, "Returns buffer width");
    raw.def("height", [](R& s) { return nerixRawHeight(s.handle); }, "Returns buffer height");
    raw.def("renderTime", [](R& s) { return nerixRawRenderTime(s.handle); }, "Returns render time in seconds");
    raw.def("SPS", [](R& s) { return nerixRawSPS(s.handle); }, "Returns sample per second rate");
    raw.def("SPP", [](R& s) { return nerixRawSPP(s.handle); }, "Returns samples per pixel average");
    raw.def("isDraft", [](R& s) { return nerixRawIsDraft(s.handle); }, "Returns if the posprocessing is in draft mode");
    raw.def("channelCount", [](R& s) { return nerixRawChannelCount(s.handle); }, "Returns the number of channels");
    raw.def(
        "hasChannel", [](R& s, const std::string& name) { return nerixRawHasChannel(s.handle, name.c_str()); },
        py::arg("name"), "Returns true if a channel exists with given name");
    raw.def(
        "hasMetaChannel", [](R& s, const std::string& name) { return nerixRawHasMetaChannel(s.handle, name.c_str()); },
        py::arg("name"),
        "Returns true if a meta channel exists with this name (\"variance\", \"spp\", \"snr\", \"depth\")");
    raw.def(
        "channelName", [text](R& s, int idx) { return text(nerixRawChannelName(s.handle, idx)); }, py::arg("idx"),
        "Returns channel name by index");
    raw.def(
        "channelIndex", [](R& s, const std::string& name) { return nerixRawChannelIndex(s.handle, name.c_str()); },
        py::arg("name"), "Returns channel index by name or -1 if it doesn't exist");
    raw.def(
        "isChannelLuminous", [](R& s, int idx) { return nerixRawIsChannelLuminous(s.handle, idx); }, py::arg("idx"),
        "Returns true if the channel by index has luminous information (photometric)");
    raw.def(
        "isChannelEnergy", [](R& s, int idx) { return nerixRawIsChannelEnergy(s.handle, idx); }, py::arg("idx"),
        "Returns true if the channel by index has energy information");
    raw.def(
        "isChannelSpectral", [](R& s, int idx) { return nerixRawIsChannelSpectral(s.handle, idx); }, py::arg("idx"),
        "Returns true if the channel by index has spectral information");
    raw.def(
        "channelWavelength", [](R& s, int idx) { return nerixRawChannelWavelength(s.handle, idx); }, py::arg("idx"),
        "Return the channel wavelength [m] for a spectral channel, zero otherwise");
    raw.def(
        "channelResponse", [text](R& s, int idx) { return text(nerixRawChannelResponse(s.handle, idx)); },
        py::arg("idx"),
        "Return the channel response type (\"unknown\", \"energy\", \"luminous\", \"spectral\")");
    raw.def(
        "getAutoRangeValue", [](R& s) { return nerixRawGetAutoRangeValue(s.handle); },
        "Returns the channel automatic range value");
    raw.def(
        "getUGR", [](R& s, int x1, int y1, int x2, int y2) { return nerixRawGetUGR(s.handle, x1, y1, x2, y2); },
        py::arg("x1"), py::arg("y1"), py::arg("x2"), py::arg("y2"),
        R"(Returns Unified Glare Rating

        The coordinates values are clamped to image resolution.

        For the UGR on the entire image:

        .. code-block:: python

            ugr = raw.getUGR(0, 0, 100000, 100000)
)");
    raw.def(
        "getInstrumentName", [text](R& s) { return text(nerixRawGetInstrumentName(s.handle)); },
        "Returns the instrument name");
    raw.def(
        "getInstrumentOutput", [text](R& s, int idx) { return text(nerixRawGetInstrumentOutput(s.handle, idx)); },
        py::arg("idx"),
        R"(Returns the instrument output's name by index

        An instrument may have multiple outputs presets or nullptr if index out of bounds
)");
    raw.def(
        "getOutputName", [text](R& s) { return text(nerixRawGetOutputName(s.handle)); },
        "Returns the current output name");
    raw.def(
        "importOutput",
        [](R& s, R& other, const std::string& outputName) {
            // The library's status becomes a bool that is True only when it returned 0.
            // writeResult, writeRaw and writeAuto do the same, while setInstrument, setOutput,
            // filter and add return the native value as it comes.
            return nerixRawImportOutput(s.handle, other.handle, outputName.c_str()) == 0;
        },
        py::arg("other"), py::arg("output_name"),
        "Sets the output node to the 'raw' raw, from another 'other' raw and an output name");
    raw.def("getOutputFormat", &getOutputFormat, R"(Gets the file formats

        \"jpg\", \"exr\", etc..., supported
)");
    raw.def(
        "getDefaultFormat", [text](R& s) { return text(nerixRawGetDefaultFormat(s.handle)); },
        R"(Gets the default file format 

        \"jpg\", \"exr\", etc..., of the current output
)");
    // The docstring below is a temporary std::string that lives until the end of this def call, so
    // its c_str() is valid while the call runs; writeResultBytes builds its docstring the same
    // way.
    raw.def(
        "writeResult",
        [](R& s, const std::string& filename, const std::string& format) {
            return nerixRawWriteResult(s.handle, filename.c_str(), format.c_str()) == 0;
        },
        py::arg("filename"), py::arg("format"),
        (std::string("Writes output result to a file in given format\n") + kFormatsList + R"(
        .. code-block:: python

            raw.writeResult("/somewhere/output.jpeg", "jpg")
)")
            .c_str());
    raw.def("writeResultBytes", &writeResultBytes, py::arg("format"),
            (std::string("Writes output result to a stream in given format\n") + kFormatsList).c_str());
    raw.def("metaPixels", &metaPixels, py::arg("name"), kMetaPixelsDoc);
    raw.def("getImage8bit", &getImage8bit, image8bitText.c_str());
    // quantity defaults to Raw, so raw.pixels() with no argument reads the Raw quantity.
    raw.def("pixels", &pixels, py::arg("quantity") = Quantity::Raw, pixelsText.c_str());
    raw.def(
        "writeRaw",
        [](R& s, const std::string& filename, const std::string& format) {
            return nerixRawWriteRaw(s.handle, filename.c_str(), format.c_str()) == 0;
        },
        py::arg("filename"), py::arg("format"),
        R"(Writes the raw buffer to a file using given format

        Possible formats:

        - vzraw
        - csv
        - exr
        - hdr

        .. code-block:: python

            raw.writeRaw("/somewhere/output.vzraw", "vzraw")
)");
    raw.def(
        "writeAuto", [](R& s, const std::string& filename) { return nerixRawWriteAuto(s.handle, filename.c_str()) == 0; },
        py::arg("filename"),
        R"(Write result to file

        Format is guessed from extension.

        .. code-block:: python

            raw.writeAuto("/somewhere/output.jpg")
)");
    raw.def_static(
        "readVzraw", [](const std::string& filename) { return R(nerixRawReadVzraw(filename.c_str()), true); },
        py::arg("filename"),
        R"(Reads an VZRAW file and returns the created handle

        .. code-block:: python

            raw = nerix.Raw.readVzraw("/somewhere/result.vzraw")
)");
    raw.def_static(
        "readOpenExr", [](const std::string& filename) { return R(nerixRawReadOpenExr(filename.c_str()), true); },
        py::arg("filename"),
        R"(Reads an EXR file to an nerix raw and returns the created handle

        .. code-block:: python

            raw = nerix.Raw.readOpenExr("/somewhere/result.exr")
)");
    raw.def_static(
        "fromImageNode",
        [](const std::string& data, int64_t size) {
            // Only the first size bytes of data reach the library; size may be shorter than data,
            // never longer.
            checkDataSize(data, size);
            return R(nerixRawFromImageNode(data.data(), size), true);
        },
        py::arg("data"), py::arg("size"), "Creates an nerix raw from an \\\"image\\\" nerix node");
    raw.def("removeChannels", [](R& s) { nerixRawRemoveChannels(s.handle); }, R"(Removes all channels from an nerix raw object

        Basically only the metadata is kept
)");
    // fast defaults to False, so raw.filter() passes false to the library.
    raw.def(
        "filter", [](R& s, bool fast) { return nerixRawFilter(s.handle, fast); }, py::arg("fast") = false,
        R"(Applies output filters to an nerix raw

        .. code-block:: python

            raw.filter()
)");
    raw.def("getImage8bitInfo", &getImage8bitInfo, image8bitInfoText.c_str());
    raw.def(
        "getImage8bitProfile",
        [](R& s) {
            // &s is the user pointer, so profileByteSink appends to s.byteBuffer, and takeBytes
            // returns that buffer's contents and empties it right after.
            nerixRawGetImage8bitProfile(s.handle, &s, profileByteSink);
            return takeBytes(s);
        },
        R"(Retrieves the ICC profile corresponding to the output

        .. code-block:: python

            profile = raw.getImage8bitProfile()
)");
    raw.def(
        "getInstrument",
        [](R& s) {
            // Same pattern as getImage8bitProfile with the instrument sink, so the serialized node
            // comes back as bytes.
            nerixRawGetInstrument(s.handle, &s, instrumentByteSink);
            return takeBytes(s);
        },
        R"(Gets the instrument associated with the raw buffer

        Instrument node is returned serialized, so you can write it as an vzbin file or convert it to a node:

        .. code-block:: python

            data = raw.getInstrument()
            with open("instru.vzbin", "wb") as f:
                f.write(data)

            scene = nerix.nodes.Scene("loader")
            scene.readBytes(data)
            instrument = scene.getNodes()[0]
)");
    raw.def(
        "setInstrument",
        [](R& s, const std::string& data, int64_t size) {
            // The size is checked first; the library then gets a pointer to data's first size
            // bytes. setOutput does the same.
            checkDataSize(data, size);
            return nerixRawSetInstrument(s.handle, data.data(), size);
        },
        py::arg("data"), py::arg("size"), R"(Sets the instrument associated with the raw buffer

        Instrument node is passed serialized in a bytes object
)");
    raw.def(
        "getOutput",
        [](R& s) {
            // Same pattern again, this time with the output sink.
            nerixRawGetOutput(s.handle, &s, outputByteSink);
            return takeBytes(s);
        },
        R"(Gets the output associated with the raw buffer

        Output node is returned serialized, so you can write it as an vzbin file:

        .. code-block:: python

            with open("output.vzbin", "wb") as f:
                f.write(raw.getOutput())
)");
    raw.def(
        "setOutput",
        [](R& s, const std::string& data, int64_t size) {
            checkDataSize(data, size);
            return nerixRawSetOutput(s.handle, data.data(), size);
        },
        py::arg("data"), py::arg("size"), R"(Sets the output associated with the raw buffer

        Output node is passed serialized in a buffer
)");
    raw.def(
        "getLightQuantity",
        [](R& s, int chan, int x, int y, Quantity quantity) {
            // The enum is passed as its int value, as pixels does.
            return nerixRawGetLightQuantity(s.handle, chan, x, y, static_cast<int>(quantity));
        },
        py::arg("chan"), py::arg("x"), py::arg("y"), py::arg("quantity"), lightQuantityText.c_str());
    raw.def(
        "getXHeaderName", [text](R& s, int x) { return text(nerixRawGetXHeaderName(s.handle, x)); }, py::arg("x"),
        "Gets the result x header name for table views");
    raw.def(
        "getYHeaderName", [text](R& s, int y) { return text(nerixRawGetYHeaderName(s.handle, y)); }, py::arg("y"),
        "Gets the result y header name for table views");
    raw.def(
        "isCompatible", [](R& s, R& other) { return nerixRawIsCompatible(s.handle, other.handle); }, py::arg("other"),
        "Returns true if the two raws can be merged (same size and channels)");
    raw.def(
        "getQuantityCount", [](R& s) { return nerixRawGetQuantityCount(s.handle); },
        "Get the number of quantities provided by a raw buffer");
    // The library's int is cast straight to Quantity, the reverse of the cast in getLightQuantity.
    raw.def(
        "getQuantity", [](R& s, int idx) { return static_cast<Quantity>(nerixRawGetQuantity(s.handle, idx)); },
        py::arg("idx"), "Get the nth quantity type provided by a raw buffer");
    // Both handles go to the library, self's first, and its result is returned as it comes.
    raw.def(
        "add", [](R& s, R& other) { return nerixRawAdd(s.handle, other.handle); }, py::arg("other"),
        "Merge result from other to this :class:`nerix.Raw`");
}
