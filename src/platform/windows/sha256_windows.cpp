#include "platform/sha256.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <new>

namespace velkar::platform {
namespace {

// One provider for the process; hash objects made from it are independent.
BCRYPT_ALG_HANDLE provider() {
    static const BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE a = nullptr;
        if (BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) a = nullptr;
        return a;
    }();
    return alg;
}

}  // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash) BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // No object buffer given: the system keeps the hash state itself.
    if (!provider() || BCryptCreateHash(provider(), &state_->hash, nullptr, 0, nullptr, 0, 0) < 0)
        throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t n) {
    auto* p = static_cast<UCHAR*>(const_cast<void*>(data));
    while (n > 0) {
        const ULONG part = static_cast<ULONG>(n < (1u << 30) ? n : (1u << 30));
        BCryptHashData(state_->hash, p, part, 0);
        p += part;
        n -= part;
    }
}

Sha256::Digest Sha256::finish() {
    Digest d{};
    BCryptFinishHash(state_->hash, d.data(), static_cast<ULONG>(d.size()), 0);
    return d;
}

}  // namespace velkar::platform
