#include "platform/signature.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <vector>

#include "platform/sha256.hpp"

namespace velkar::platform {
namespace {

BCRYPT_ALG_HANDLE provider() {
    static const BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE a = nullptr;
        if (BCryptOpenAlgorithmProvider(&a, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) < 0) a = nullptr;
        return a;
    }();
    return alg;
}

struct KeyHandle {
    BCRYPT_KEY_HANDLE h = nullptr;
    ~KeyHandle() {
        if (h) BCryptDestroyKey(h);
    }
};

}  // namespace

bool verifyP256(const P256PublicKey& key, std::string_view message, const P256Signature& sig) {
    if (!provider() || key[0] != 0x04) return false;
    // BCRYPT_ECCKEY_BLOB followed by X and Y.
    std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
    BCRYPT_ECCKEY_BLOB head{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    std::memcpy(blob.data(), &head, sizeof head);
    std::memcpy(blob.data() + sizeof head, key.data() + 1, 64);
    KeyHandle k;
    // The import checks that the point lies on the curve.
    if (BCryptImportKeyPair(provider(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &k.h, blob.data(),
                            static_cast<ULONG>(blob.size()), 0) < 0)
        return false;
    Sha256 md;
    md.update(message.data(), message.size());
    auto digest = md.finish();
    // BCrypt takes r and s as they stand in the signature.
    return BCryptVerifySignature(k.h, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                                 const_cast<UCHAR*>(sig.data()), static_cast<ULONG>(sig.size()), 0) >= 0;
}

}  // namespace velkar::platform
