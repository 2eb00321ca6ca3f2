// Reading the images of an ICO file for desktops that want raw pixels
// (StatusNotifierItem pixmaps, notification images).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velkar::platform {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // rows top-down, straight (not premultiplied) alpha
};

// The images of the file that can be read: PNG entries and 32-bit BMP entries.
// A damaged file or entry gives fewer images, never an error.
std::vector<RgbaImage> decodeIco(std::string_view ico);

// A size x size image resampled from the smallest image at least that large
// (else the largest); empty when there are no images.
RgbaImage iconAtSize(const std::vector<RgbaImage>& images, int size);

}  // namespace velkar::platform
