// The ".vxq" container file device and the classes nested in it.
#pragma once

namespace Kiv {

class VxqFileDevice {
public:
    class ChunkedDevice;
    class ImageData;
};

} // namespace Kiv
