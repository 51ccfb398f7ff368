// Render results as Python sees them: Raw, Image8bitInfo and Raw.quantity.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "module/handler.h"

namespace Nerix {

// The light quantity asked of a result. Unscoped, so that its values compare and combine with
// integers in Python (an arithmetic enumeration); the namespace keeps the names out of Nerix.
namespace quantity {
enum Quantity : int {
    Raw = 0,
    SensorIrradiance = 1,
    SceneRadiance = 2,
    SceneIrradiance = 3,
    SensorPower = 4,
    SensorExposure = 5,
    ComputedBSDF = 6,
};
}  // namespace quantity
using Quantity = quantity::Quantity;

// Memory layout of a result's 8-bit image as the library reports it.
struct Image8bitInfo {
    bool succeed = false;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    int32_t alignment = 0;
};

// A render result. Results from readers and renderer callbacks borrow the library's handle;
// only copy() makes one that owns (and releases) its handle.
class NerixRaw : public CHandler<nerix_raw_t> {
public:
    std::vector<char> byteBuffer;             // bytes streamed in by the library, empty between calls
    uint8_t* image8bitBuffer = nullptr;       // last 8-bit image, aligned as the library asked

    NerixRaw() = default;
    NerixRaw(nerix_raw_t* h, bool isBorrowed) : CHandler<nerix_raw_t>(h, isBorrowed) {}
    // A copy (and a move: the same) shares the handle without owning it and has no image buffer.
    NerixRaw(const NerixRaw& other) : CHandler<nerix_raw_t>(other), byteBuffer(other.byteBuffer) {}
    NerixRaw(NerixRaw&& other) : NerixRaw(static_cast<const NerixRaw&>(other)) {}
    NerixRaw& operator=(const NerixRaw&) = delete;
    ~NerixRaw() { std::free(image8bitBuffer); }
};

}  // namespace Nerix
