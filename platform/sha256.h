// SHA-256 digests computed by the system's own cryptography (CryptoAPI on Windows, OpenSSL's
// libcrypto elsewhere): the kit carries no hashing code of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

constexpr std::size_t kSha256Bytes = 32;

// One digest computed over bytes given in pieces. Any refusal of the system (also one made
// by plat::FaultOp::Hash) sticks: Update does nothing more and Finish reports false.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    bool Ok() const { return m_ok; }
    void Update(const void* data, std::size_t n);
    // The digest of every byte given; the object takes no more bytes afterwards.
    bool Finish(std::uint8_t digest[kSha256Bytes]);

private:
    void* m_state = nullptr;
    bool m_ok = false;
};

// The digest of one byte range; false when the system refused.
bool Sha256Of(const void* data, std::size_t n, std::uint8_t digest[kSha256Bytes]);

}  // namespace plat
