// The publisher's key: made once by `velkar-publish keygen`, kept by the
// admin (0600, never printed), and used to sign each series' statement.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/signature.hpp"
#include "util/error.hpp"

namespace velkar::publish {

class SigningKey {
public:
    // Reads a key file that keygen wrote. A file that others may read or
    // change is refused: whoever holds it can put programs on players' machines.
    static util::Result<SigningKey> load(const std::string& path);
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

    const platform::P256PublicKey& publicKey() const { return public_; }
    // ECDSA P-256 over SHA-256(message), as r and s.
    util::Result<platform::P256Signature> sign(std::string_view message) const;

private:
    struct Key;
    SigningKey() = default;
    std::unique_ptr<Key> key_;
    platform::P256PublicKey public_{};
};

// Makes a new key pair: the private key in path (created, 0600; an existing
// file is never replaced), the public key in "<path>.pub". Returns the
// public key.
util::Result<platform::P256PublicKey> generateKey(const std::string& path);

}  // namespace velkar::publish
