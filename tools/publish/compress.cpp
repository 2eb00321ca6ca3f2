#include "compress.hpp"

#include <brotli/encode.h>
#include <zlib.h>

namespace velkar::publish {

util::Result<std::string> gzipBytes(std::string_view data) {
    z_stream z{};
    // 15 window bits + 16 selects the gzip wrapper; its header carries no
    // name and a zero time stamp.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return util::fail("gzip: init failed");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return util::fail("gzip: compression failed");
    return out;
}

util::Result<std::string> brotliBytes(std::string_view data) {
    // Manifests are mostly hex digests, which no setting compresses much:
    // quality 11 costs about 1.4 s of CPU per MiB for some 15 % over quality 7,
    // which is some 20 times faster. Small manifests take the best anyway.
    const int quality = data.size() <= (64u << 10) ? BROTLI_MAX_QUALITY : 7;
    // A window no larger than the input saves the encoder's set-up time on
    // small manifests.
    int window = BROTLI_MIN_WINDOW_BITS;
    while (window < BROTLI_MAX_WINDOW_BITS && (std::size_t{1} << window) < data.size()) ++window;
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(quality, window, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return util::fail("brotli: compression failed");
    out.resize(size);
    return out;
}

}  // namespace velkar::publish
