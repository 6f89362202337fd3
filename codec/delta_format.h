// The stored layout of a binary delta (codec/delta.h), written once for its reader, its writer
// and their tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace codec {

// Header: magic, version, the new content's length, the base's length; then segments until
// their new bytes add up to the new length (none for an empty content).
constexpr std::uint8_t kDeltaMagic[4] = {'K', 'D', 'L', 'T'};
constexpr std::uint32_t kDeltaVersion = 1;
constexpr std::uint32_t kDeltaHeaderMagic = 0;      // 4 bytes
constexpr std::uint32_t kDeltaHeaderVersion = 4;    // u32 LE, kDeltaVersion
constexpr std::uint32_t kDeltaHeaderNewSize = 8;    // u64 LE
constexpr std::uint32_t kDeltaHeaderBaseSize = 16;  // u64 LE, the base's exact length
constexpr std::uint32_t kDeltaHeaderBytes = 24;

// Segment header, then its three streams in this order, each the stored form of a KLZ
// content (codec/klz.h: its own length and window, then the coder's bytes):
//  - control: triples of LEB128 numbers (zigzag seek, add, literal);
//  - difference: one byte per added byte, added (mod 256) to the base byte under it;
//  - literal: the bytes of the literal runs, in order.
// A triple moves pos by the seek (zigzag: 2k forward k, 2k+1 back k+1), then produces `add`
// bytes base[pos + i] + diff[i] (pos += add), then `literal` bytes of the literal stream;
// add + literal > 0. pos starts at 0 in the first segment and carries over to the next;
// 0 <= pos <= base length always. A segment's triples produce exactly its new bytes, and each
// of its streams is consumed exactly.
constexpr std::uint32_t kDeltaSegmentNewBytes = 0;      // u64 LE, 1..
constexpr std::uint32_t kDeltaSegmentControlBytes = 8;  // u64 LE, stored bytes of each stream
constexpr std::uint32_t kDeltaSegmentDiffBytes = 16;
constexpr std::uint32_t kDeltaSegmentLiteralBytes = 24;
constexpr std::uint32_t kDeltaSegmentHeaderBytes = 32;
constexpr int kDeltaStreams = 3;

// A LEB128 number of a control triple takes at most this many bytes (64 bits).
constexpr std::uint32_t kDeltaMaxVarintBytes = 10;

// The KLZ windows of one segment's three streams together: the decoder refuses a segment
// stating more before it allocates any of them, so its memory stays below
// kDeltaMaxWindows + kDeltaDecoderFixedBytes for a base and a content of any size.
constexpr std::uint32_t kDeltaMaxWindows = 56u << 20;
// The decoder's fixed state: three KLZ decoders (each under 64 KiB), one 64 KiB read buffer
// per stream, the difference scratch and the control buffer.
constexpr std::uint32_t kDeltaReadBuffer = 65536;
constexpr std::uint32_t kDeltaDiffPiece = 65536;
constexpr std::uint32_t kDeltaControlBuffer = 4096;
constexpr std::uint32_t kDeltaDecoderFixedBytes = 3 * (65536 + kDeltaReadBuffer) + kDeltaDiffPiece + 8192;

// The windows the encoder asks of KLZ for each stream (levels whose windows add up to at most
// kDeltaMaxWindows): control, difference, literal.
constexpr int kDeltaKlzLevels[kDeltaStreams] = {3, 4, 5};

// The base fingerprint an entry of a delta carries as its extra information: the base's
// length, then the SHA-256 of its content.
constexpr std::uint32_t kDeltaFingerprintSize = 0;    // u64 LE
constexpr std::uint32_t kDeltaFingerprintDigest = 8;  // 32 bytes
constexpr std::uint32_t kDeltaFingerprintBytes = 40;

}  // namespace codec
