/*
 * Checks an ECDSA signature on P-256 over the SHA-256 of a message, using OpenSSL. verifyP256
 * builds a key object from the raw public key, re-encodes the two fixed-width signature halves as
 * DER and lets EVP hash and verify in one call. Failures on the way, from a bad key to a failed
 * allocation, all give false.
 */
#include "platform/signature.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace velkar::platform {
namespace {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// Null when OpenSSL refuses the key. The const_cast only satisfies OSSL_PARAM, which has no const
// form; the octets are input.
PkeyPtr publicKey(const P256PublicKey& key) {
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
        OSSL_PARAM_construct_end()};
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return nullptr;
    PkeyPtr pkey(raw);
    // fromdata takes the octets as they are: make sure they are a point of the curve.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return pkey;
}

}  // namespace

bool verifyP256(const P256PublicKey& key, std::string_view message, const P256Signature& sig) {
    PkeyPtr pkey = publicKey(key);
    if (!pkey) return false;
    // OpenSSL wants the DER form of (r, s).
    SigPtr es(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(sig.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(sig.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds; until then they must be freed here,
    // and BN_free accepts null.
    if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which derOwner then frees.
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(es.get(), &der);
    if (derLen <= 0) return false;
    std::unique_ptr<unsigned char, Deleter<[](unsigned char* p) { OPENSSL_free(p); }>> derOwner(der);
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) return false;
    // A mismatch gives 0 and other errors may give a negative value, so only 1 counts.
    return EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(derLen),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace velkar::platform
