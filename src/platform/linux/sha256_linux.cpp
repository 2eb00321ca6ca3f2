#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <new>

namespace velkar::platform {

struct Sha256::State {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(md); }
};

namespace {

// Looked up once: a digest named by EVP_sha256() is looked up again in the
// providers at every start, under a lock every thread shares.
const EVP_MD* sha256Method() {
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->md || EVP_DigestInit_ex(state_->md, sha256Method(), nullptr) != 1) throw std::bad_alloc();
}

// Defined here because destroying state_ needs the complete State.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t n) { EVP_DigestUpdate(state_->md, data, n); }

Sha256::Digest Sha256::finish() {
    Digest d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(state_->md, d.data(), &len);
    return d;
}

}  // namespace velkar::platform
