/*
 * Turns the bytes of an ICO file into RGBA images and resamples one of them to a requested square
 * size. decodeIco walks the file's directory and hands each entry's bytes to the PNG or the BMP
 * decoder; both fill the same top-down, straight-alpha layout, which is all that iconAtSize works
 * on. An entry that can't be decoded is dropped without affecting the others. Nothing is kept
 * between calls.
 */
#include "platform/linux/ico_image.hpp"

#include <png.h>

#include <algorithm>
#include <cstring>

namespace velkar::platform {
namespace {

// Little-endian number built from the highest byte down, whatever the host's byte order: 28 00 00
// 00 gives 40. The cast keeps a byte of 0x80 or more from being sign-extended. Nothing is checked
// here: the caller makes sure that at + bytes lies within s.
std::uint32_t le(std::string_view s, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

// Largest side accepted; favicons are small and a hostile size must not
// allocate gigabytes.
constexpr std::uint32_t kMaxSide = 1024;

struct PngReader {
    std::string_view data;
    std::size_t pos = 0;
};

// libpng's read callback has to deliver exactly n bytes or not return; png_error leaves through
// the setjmp in readPng. pos never passes data.size(), so the subtraction can't wrap.
void pngRead(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
    if (r->data.size() - r->pos < n) png_error(png, "truncated");
    std::memcpy(out, r->data.data() + r->pos, n);
    r->pos += n;
}

// libpng reports errors by longjmp: this frame holds nothing with a
// destructor, and everything it fills lives in the caller's frame.
bool readPng(png_structp png, png_infop info, PngReader* reader, RgbaImage* out, std::vector<png_bytep>* rows) {
    // An error in a later libpng call comes back here as a second return of setjmp. out may be
    // half filled by then; decodeIco throws it away.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, reader, pngRead);
    // Makes png_read_info fail on a larger header, before any pixel memory is sized: at most 1024
    // * 1024 * 4 bytes, 4 MiB, are allocated below.
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_read_info(png, info);
    // Every colour type and depth to 8-bit RGBA.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    // Opaque alpha for images without any; an alpha channel or expanded transparency is kept.
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    // The row pointers below are w * 4 bytes apart, so a longer row would be written over the next
    // one and past the end.
    if (png_get_rowbytes(png, info) != static_cast<png_size_t>(w) * 4) return false;
    out->width = static_cast<int>(w);
    out->height = static_cast<int>(h);
    out->rgba.assign(static_cast<std::size_t>(w) * h * 4, 0);
    rows->resize(h);
    // These point into out->rgba, which must not be resized until the image is read.
    for (png_uint_32 y = 0; y < h; ++y) (*rows)[y] = out->rgba.data() + static_cast<std::size_t>(y) * w * 4;
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    return true;
}

bool decodePng(std::string_view data, RgbaImage& out) {
    // A damaged image is passed over quietly: no lines on standard error.
    png_structp png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
        [](png_structp, png_const_charp) {});
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    PngReader reader{data};
    std::vector<png_bytep> rows;
    // Without an info struct nothing is read, but the read struct is still destroyed below.
    const bool ok = info && readPng(png, info, &reader, &out, &rows);
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return ok;
}

// A DIB as ICO files store it: header, bottom-up BGRA rows, then the mask.
bool decodeBmp32(std::string_view data, RgbaImage& out) {
    // 40 bytes is the plain BITMAPINFOHEADER and covers the fields read below.
    if (data.size() < 40 || le(data, 0, 4) < 40) return false;
    const auto w = static_cast<std::int32_t>(le(data, 4, 4));
    const auto h2 = static_cast<std::int32_t>(le(data, 8, 4));
    // Only 32 bits per pixel without compression.
    if (le(data, 14, 2) != 32 || le(data, 16, 4) != 0) return false;
    // A negative height would mean top-down rows, which are refused here.
    if (w <= 0 || h2 <= 0 || static_cast<std::uint32_t>(w) > kMaxSide || static_cast<std::uint32_t>(h2 / 2) > kMaxSide)
        return false;
    const int h = h2 / 2;  // colour rows plus mask rows
    const std::size_t start = le(data, 0, 4);
    const std::size_t need = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
    // A stored height of 1 halves to 0 and is caught here. start is compared first so the
    // subtraction can't wrap. The mask is neither read nor required.
    if (h <= 0 || start > data.size() || data.size() - start < need) return false;
    out.width = w;
    out.height = h;
    out.rgba.resize(need);
    for (int y = 0; y < h; ++y) {
        // Flips the rows: in a 16 x 16 image, y = 0 reads from start + 15 * 64 = start + 960.
        const char* src = data.data() + start + static_cast<std::size_t>(h - 1 - y) * static_cast<std::size_t>(w) * 4;
        std::uint8_t* dst = out.rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4;
        for (int x = 0; x < w; ++x) {
            dst[4 * x + 0] = static_cast<std::uint8_t>(src[4 * x + 2]);
            dst[4 * x + 1] = static_cast<std::uint8_t>(src[4 * x + 1]);
            dst[4 * x + 2] = static_cast<std::uint8_t>(src[4 * x + 0]);
            dst[4 * x + 3] = static_cast<std::uint8_t>(src[4 * x + 3]);
        }
    }
    return true;
}

}  // namespace

std::vector<RgbaImage> decodeIco(std::string_view ico) {
    std::vector<RgbaImage> images;
    if (ico.size() < 6 || le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1) return images;
    const std::uint32_t count = le(ico, 4, 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries of 16 bytes follow the 6-byte header, so entry 2 starts at 38. Their own width
        // and height bytes are ignored; the decoders take the size from the image data.
        const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
        if (entry + 16 > ico.size()) break;
        const std::size_t size = le(ico, entry + 8, 4), offset = le(ico, entry + 12, 4);
        // An entry that points outside the file is skipped, while a directory cut short ends the
        // loop above.
        if (offset > ico.size() || ico.size() - offset < size) continue;
        const std::string_view data = ico.substr(offset, size);
        RgbaImage img;
        const bool ok = data.starts_with("\x89PNG\r\n\x1a\n") ? decodePng(data, img) : decodeBmp32(data, img);
        if (ok && img.width > 0 && img.height > 0) images.push_back(std::move(img));
    }
    return images;
}

RgbaImage iconAtSize(const std::vector<RgbaImage>& images, int size) {
    if (images.empty() || size <= 0) return {};
    const RgbaImage* src = nullptr;
    for (const auto& img : images) {
        const int side = std::max(img.width, img.height);
        const int best = src ? std::max(src->width, src->height) : 0;
        const bool bigEnough = side >= size, bestBigEnough = best >= size;
        // For size 24 and sides 16, 32, 64: 16 is taken as the first, 32 replaces it as big
        // enough, 64 is not smaller and loses. For size 128 the pick climbs to 64. Ties keep the
        // earlier image.
        if (!src || (bigEnough && (!bestBigEnough || side < best)) || (!bigEnough && !bestBigEnough && side > best))
            src = &img;
    }
    // Area average over each target pixel's footprint, in premultiplied
    // alpha so transparent pixels lend no colour to their neighbours.
    RgbaImage out{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
    // From 64 to 24 pixels the step is 2.667: target pixel 1 covers 2.667 to 5.333, so source
    // pixels 2 to 5 weigh 0.333, 1, 1 and 0.333. The axes scale separately, so an image that isn't
    // square is stretched.
    const double sx = static_cast<double>(src->width) / size, sy = static_cast<double>(src->height) / size;
    for (int y = 0; y < size; ++y) {
        const double y0 = y * sy, y1 = (y + 1) * sy;
        for (int x = 0; x < size; ++x) {
            const double x0 = x * sx, x1 = (x + 1) * sx;
            double acc[4] = {0, 0, 0, 0}, area = 0;
            for (int j = static_cast<int>(y0); j < src->height && j < y1; ++j) {
                const double wy = std::min<double>(j + 1, y1) - std::max<double>(j, y0);
                for (int i = static_cast<int>(x0); i < src->width && i < x1; ++i) {
                    const double w = wy * (std::min<double>(i + 1, x1) - std::max<double>(i, x0));
                    if (w <= 0) continue;
                    const std::uint8_t* p = &src->rgba[(static_cast<std::size_t>(j) * src->width + i) * 4];
                    const double a = p[3] / 255.0;
                    acc[0] += w * p[0] * a;
                    acc[1] += w * p[1] * a;
                    acc[2] += w * p[2] * a;
                    acc[3] += w * a;
                    area += w;
                }
            }
            std::uint8_t* d = &out.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            if (area <= 0 || acc[3] <= 0) continue;  // stays transparent
            // Colour is divided by the summed alpha, alpha by the whole area. An opaque red pixel
            // and a transparent one of equal weight give red 255 with alpha 128, not a darkened
            // red.
            for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(std::clamp(acc[c] / acc[3] + 0.5, 0.0, 255.0));
            d[3] = static_cast<std::uint8_t>(std::clamp(acc[3] / area * 255.0 + 0.5, 0.0, 255.0));
        }
    }
    return out;
}

}  // namespace velkar::platform
