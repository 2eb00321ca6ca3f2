// hash_cache.bin as another process or a damaged disk may have left it. The
// first byte chooses whether the rest gets a valid checksum trailer (so the
// records behind it are reached) or is taken as it is. Whatever was read,
// remembering a digest and saving must work, and a new cache must find it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "platform/sha256.hpp"
#include "scratch.hpp"
#include "sync/digest_cache.hpp"

using namespace velkar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool sealed = data[0] & 1;
    std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (sealed) {
        platform::Sha256 h;
        h.update(file.data(), file.size());
        auto d = h.finish();
        file.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    const std::string path = fuzz::scratchDir() + "/hash_cache.bin";
    fuzz::writeScratch(path, file);

    const sync::FileStamp stamp{1, 2, 3, 4, 5};
    const std::string digest(64, 'a');
    {
        sync::DigestCache cache(path);
        (void)cache.lookup("/games/ac/content/cars/a.kn5", stamp);
        (void)cache.size();
        cache.rememberWritten("/games/ac/fuzz.bin", stamp, digest);
        auto st = cache.save();
        FUZZ_CHECK(st.has_value(), "save failed: " + (st ? std::string() : st.error().text()));
    }
    sync::DigestCache again(path);
    auto got = again.lookup("/games/ac/fuzz.bin", stamp);
    FUZZ_CHECK(got && *got == digest, "a saved digest is not found again");
    return 0;
}
