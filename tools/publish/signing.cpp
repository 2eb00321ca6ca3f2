/*
 * Makes P-256 key pairs, loads their private half and signs messages with it. A new pair goes to
 * disk as a PEM file and a public text file beside it; loading reads such a PEM file back and
 * derives the public half from it. Signing then uses the loaded OpenSSL key and gives the
 * signature as two fixed-size numbers instead of OpenSSL's DER form.
 */
#include "signing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>

#include "file_io.hpp"
#include "protocol/statement.hpp"
#include "util/fs_error.hpp"

namespace velkar::publish {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// An uncompressed P-256 point is 65 bytes: 0x04, then x and y with 32 bytes each. The compressed
// form (33 bytes, starting with 0x02 or 0x03) is refused.
util::Result<platform::P256PublicKey> publicOf(EVP_PKEY* pkey) {
    platform::P256PublicKey pub{};
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub.data(), pub.size(), &len) != 1 ||
        len != pub.size() || pub[0] != 0x04)
        return util::fail("the key is not an uncompressed P-256 key");
    return pub;
}

// "prime256v1" is OpenSSL's name for P-256. Other curves must not pass, as sign() has room for 32
// bytes per number.
bool isP256(EVP_PKEY* pkey) {
    char group[64] = {};
    std::size_t len = 0;
    return EVP_PKEY_is_a(pkey, "EC") &&
           EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
           std::string_view(group, len) == "prime256v1";
}

// Writes bytes to a new file with the given mode (nothing may be there).
util::Status writeExclusive(const std::string& path, std::string_view bytes, mode_t mode) {
    // O_EXCL fails if the name is taken, even by a symbolic link, so an existing key is never
    // overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return util::fail(util::fsError("create", path, errno));
    Fd owner(fd);
    // Removes the partial file, or O_EXCL would refuse the next try. The caller passes errno in,
    // so unlink can't change the error reported.
    auto failed = [&](const char* op, int err) {
        ::unlink(path.c_str());
        return util::fail(util::fsError(op, path, err));
    };
    // The umask must not loosen or tighten what the file is for.
    if (::fchmod(fd, mode) != 0) return failed("chmod", errno);
    std::size_t done = 0;
    // write() may take only part: if 100 of 240 bytes go out, the next round sends 140 from offset
    // 100. A return of 0 counts as EIO, so the loop can't spin.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed("write", n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return failed("write", errno);
    return {};
}

}  // namespace

// pkey may stay null when loading fails; EVP_PKEY_free accepts that.
struct SigningKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

// Defaulted here, where Key is a complete type and can be destroyed. A moved-from SigningKey has
// no key left, so sign() must not be called on it.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

util::Result<SigningKey> SigningKey::load(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return util::fail(util::fsError("open", path, errno));
    Fd owner(fd);
    struct stat st {};
    // Asks the open descriptor, not the path, so the checks hold for the very file read below.
    if (::fstat(fd, &st) != 0) return util::fail(util::fsError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return util::fail("key file " + path + " is not a file");
    // 077 covers the group's and others' bits: 0600 and 0400 pass, 0640 leaves 040 and is refused.
    if (st.st_mode & 077)
        return util::fail("key file " + path + " may be read or changed by others; make it private: chmod 600 " + path);
    std::string pem;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::fail(util::fsError("read", path, errno));
        pem.append(buf, static_cast<std::size_t>(n));
        if (pem.size() > 64 * 1024) return util::fail("key file " + path + " is not a key velkar-publish made");
    }
    // The BIO reads pem in place, so pem may be wiped only after the parse.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    SigningKey k;
    k.key_ = std::make_unique<Key>();
    k.key_->pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!k.key_->pkey || !isP256(k.key_->pkey))
        return util::fail("key file " + path + " holds no P-256 private key (make one with velkar-publish keygen)");
    auto pub = publicOf(k.key_->pkey);
    if (!pub) return std::unexpected(pub.error());
    k.public_ = *pub;
    return k;
}

util::Result<platform::P256Signature> SigningKey::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    std::size_t len = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        return util::fail("signing failed");
    std::string der(len, '\0');
    // The first call gave only an upper bound; this one sets len to the real DER length, often a
    // byte or two less. Parsing therefore goes by len, not der.size().
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        return util::fail("signing failed");
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
    if (!sig) return util::fail("signing failed");
    platform::P256Signature out{};
    // Pads with leading zeros: a 31-byte r still fills bytes 0 to 31, and s starts at 32.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
        return util::fail("signing failed");
    return out;
}

util::Result<platform::P256PublicKey> generateKey(const std::string& path) {
    const std::string pubPath = path + ".pub";
    struct stat st {};
    // lstat also sees a dangling link as taken. These checks give the clearer message; O_EXCL
    // still decides if a file appears later.
    if (::lstat(path.c_str(), &st) == 0) return util::fail(path + " exists already; choose a new file for the key");
    if (::lstat(pubPath.c_str(), &st) == 0)
        return util::fail(pubPath + " exists already; choose a new file for the key");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!pkey) return util::fail("could not make a key");
    auto pub = publicOf(pkey.get());
    if (!pub) return std::unexpected(pub.error());
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
    // No cipher is given, so the PEM is unencrypted and the 0600 mode below is what guards it.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return util::fail("could not encode the key");
    // data points into the BIO's own buffer, so bio must live until the write is done.
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    if (auto w = writeExclusive(path, std::string_view(data, static_cast<std::size_t>(n)), 0600); !w)
        return std::unexpected(w.error());
    // If the public file fails, the private one goes too: a lone key would block a retry under the
    // same name.
    if (auto w = writeExclusive(pubPath, protocol::keyText(*pub) + "\n", 0644); !w) {
        ::unlink(path.c_str());
        return std::unexpected(w.error());
    }
    return *pub;
}

}  // namespace velkar::publish
