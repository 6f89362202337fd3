// BSHF: the keyed bit-shuffle cipher on 32-byte blocks and the buffer that holds its key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/object.h"
#include "kit/string.h"

// Holds the key and deciphers one block at a time. The permutation of a block depends only
// on the key position it starts at, so each position's permutation is prepared once.
class QRIBshfBuffer : public QSLObject
{
    QSL_DECLARE_CLASS(QRIBshfBuffer)
public:
    QRIBshfBuffer() = default;
    ~QRIBshfBuffer() override;
    QRIBshfBuffer(const QRIBshfBuffer&) = delete;
    QRIBshfBuffer& operator=(const QRIBshfBuffer&) = delete;

    // Prepares the key from a password (null or empty: the built-in default) and sets the key
    // index to 0. False when the key cannot be stored.
    bool SetKey(const char* pszPassword);

    // Deciphers the enciphered block into the deciphered block and advances the key index.
    void DecipherBlock();
    // The same from src to dst (32 bytes each; they may not overlap).
    void DecipherTo(const std::uint8_t* src, std::uint8_t* dst);
    // The writer's inverse: enciphers 32 plain bytes and advances the key index.
    void EncipherTo(const std::uint8_t* src, std::uint8_t* dst);

    const EString& GetKey() const { return m_key; }
    std::uint32_t GetKeyIndex() const { return m_keyIndex; }

    std::uint8_t m_deciphered[32] = {};
    std::uint8_t m_enciphered[32] = {};
    std::uint8_t m_used[32] = {};

    // Where each enciphered bit lands (bit position 0..255, most significant bit of byte 0
    // first) for a block that starts at key position k of key; exposed for the writer's tests.
    static void Permutation(const std::uint8_t* key, std::uint32_t length, std::uint32_t k,
                            std::uint8_t dest[256], std::uint8_t used[32]);

private:
    struct Plan;
    const Plan& PlanFor(std::uint32_t k);
    void ReleasePlans();

    EString m_key;
    std::uint32_t m_keyIndex = 0;
    Plan* m_plans = nullptr;          // one per key position, for keys up to kMaxCachedKey
    std::uint8_t* m_ready = nullptr;  // which of m_plans are prepared
    Plan* m_scratch = nullptr;        // the current position's plan for longer keys
};

namespace codec {

// Enciphers n bytes with BSHF under a password (null or empty: the default), zero-padding the
// last block; appends ceil(n / 32) * 32 bytes to out. False when the key cannot be made.
bool BshfEncipher(const char* pszPassword, const void* data, std::size_t n, std::vector<std::uint8_t>& out);

}  // namespace codec
