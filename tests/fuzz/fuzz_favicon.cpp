// The page's favicon as the tray and the notices read it: ICO with PNG and
// BMP entries, then resampled to the sizes the desktop asks for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/linux/ico_image.hpp"

using namespace velkar::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto images = decodeIco(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& img : images)
        FUZZ_CHECK(
            img.width > 0 && img.height > 0 && img.rgba.size() == std::size_t(img.width) * std::size_t(img.height) * 4,
            "image size and pixels disagree");
    for (int s : {16, 22, 64}) {
        auto img = iconAtSize(images, s);
        if (images.empty()) continue;
        FUZZ_CHECK(img.width == s && img.height == s && img.rgba.size() == std::size_t(s) * s * 4,
                   "resampled image has the wrong size");
    }
    return 0;
}
