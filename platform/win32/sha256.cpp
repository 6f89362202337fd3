// SHA-256 through CryptoAPI (advapi32): the AES provider, opened for hashing only.
#include "platform/sha256.h"

#include "platform/fault.h"

#include <new>

#include <windows.h>

// wincrypt.h takes its types from windows.h.
#include <wincrypt.h>

namespace plat {

namespace {

struct HashState
{
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
};

}  // namespace

Sha256::Sha256()
{
    if (FaultHit(FaultOp::Hash))
        return;
    HashState* s = new (std::nothrow) HashState;
    if (!s)
        return;
    m_state = s;
    if (!CryptAcquireContextW(&s->provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
        s->provider = 0;
        return;
    }
    if (!CryptCreateHash(s->provider, CALG_SHA_256, 0, 0, &s->hash)) {
        s->hash = 0;
        return;
    }
    m_ok = true;
}

Sha256::~Sha256()
{
    HashState* s = static_cast<HashState*>(m_state);
    if (!s)
        return;
    if (s->hash)
        CryptDestroyHash(s->hash);
    if (s->provider)
        CryptReleaseContext(s->provider, 0);
    delete s;
}

void Sha256::Update(const void* data, std::size_t n)
{
    HashState* s = static_cast<HashState*>(m_state);
    const BYTE* p = static_cast<const BYTE*>(data);
    // CryptHashData takes a 32-bit count: larger ranges go in pieces.
    while (m_ok && n) {
        const DWORD piece = n > 0x40000000u ? 0x40000000u : DWORD(n);
        if (!CryptHashData(s->hash, p, piece, 0))
            m_ok = false;
        p += piece;
        n -= piece;
    }
}

bool Sha256::Finish(std::uint8_t digest[kSha256Bytes])
{
    if (!m_ok)
        return false;
    m_ok = false;
    HashState* s = static_cast<HashState*>(m_state);
    DWORD n = DWORD(kSha256Bytes);
    return CryptGetHashParam(s->hash, HP_HASHVAL, digest, &n, 0) && n == kSha256Bytes;
}

}  // namespace plat
