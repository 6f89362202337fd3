// SHA-256 through OpenSSL's libcrypto.
#include "platform/sha256.h"

#include "platform/fault.h"

#include <openssl/evp.h>

namespace plat {

// Hashes data piece by piece through one OpenSSL digest context, with m_ok carrying a failed
// Update on to Finish, which then returns false.
Sha256::Sha256()
{
    if (FaultHit(FaultOp::Hash))
        return;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx)
        return;
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return;
    }
    m_state = ctx;
    m_ok = true;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_state)); }

void Sha256::Update(const void* data, std::size_t n)
{
    if (m_ok && n && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_state), data, n) != 1)
        m_ok = false;
}

bool Sha256::Finish(std::uint8_t digest[kSha256Bytes])
{
    if (!m_ok)
        return false;
    // Cleared before finalizing, so a second Finish returns false and a later Update does nothing
    // instead of reaching a finalized context.
    m_ok = false;
    unsigned int n = 0;
    return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_state), digest, &n) == 1 && n == kSha256Bytes;
}

}  // namespace plat
