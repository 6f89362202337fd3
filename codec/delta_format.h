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

// Segment header, then its four streams in this order, each the stored form of a KLZ content
// (codec/klz.h: its own length and window, then the coder's bytes):
//  - control: triples of LEB128 numbers (zigzag seek, add * 2 + with-difference, literal);
//  - difference: the difference bytes, one per added byte, added (mod 256) to the base byte
//    under it; in the sparse coding only the bytes that are not zero;
//  - gaps (sparse coding only, else empty): per byte of the difference stream, a LEB128
//    count of zero difference bytes before it; the added bytes after the last are zeros;
//  - literal: the bytes of the literal runs, in order.
// A triple moves pos by the seek (zigzag: 2k forward k, 2k+1 back k+1), then produces `add`
// bytes base[pos + i] + diff[i] (pos += add; an add without difference is an exact copy and
// takes no difference bytes), then `literal` bytes of the literal stream; add + literal > 0.
// pos starts at 0 in the first segment and carries over to the next; 0 <= pos <= base length
// always. A segment's triples produce exactly its new bytes, and each of its streams is
// consumed exactly.
constexpr std::uint32_t kDeltaSegmentNewBytes = 0;      // u64 LE, 1..
constexpr std::uint32_t kDeltaSegmentCoding = 8;        // u64 LE, kDeltaCodingPlain or kDeltaCodingSparse
constexpr std::uint32_t kDeltaSegmentControlBytes = 16;  // u64 LE, stored bytes of each stream
constexpr std::uint32_t kDeltaSegmentDiffBytes = 24;
constexpr std::uint32_t kDeltaSegmentGapBytes = 32;
constexpr std::uint32_t kDeltaSegmentLiteralBytes = 40;
constexpr std::uint32_t kDeltaSegmentHeaderBytes = 48;
constexpr std::uint64_t kDeltaCodingPlain = 0;
constexpr std::uint64_t kDeltaCodingSparse = 1;
constexpr int kDeltaStreams = 4;
constexpr int kDeltaControl = 0, kDeltaDiff = 1, kDeltaGaps = 2, kDeltaLiteral = 3;
constexpr std::uint32_t kDeltaSegmentStreamField[kDeltaStreams] = {kDeltaSegmentControlBytes, kDeltaSegmentDiffBytes,
                                                                   kDeltaSegmentGapBytes, kDeltaSegmentLiteralBytes};

// A LEB128 number of a control triple takes at most this many bytes (64 bits).
constexpr std::uint32_t kDeltaMaxVarintBytes = 10;

// The KLZ windows of one segment's four streams together: the decoder refuses a segment
// stating more before it allocates any of them, so its memory stays below
// kDeltaMaxWindows + kDeltaDecoderFixedBytes for a base and a content of any size.
constexpr std::uint32_t kDeltaMaxWindows = 56u << 20;
// The decoder's fixed state: four KLZ decoders (each under 64 KiB), one 64 KiB read buffer
// per stream, the difference scratch and the control and gap buffers.
constexpr std::uint32_t kDeltaReadBuffer = 65536;
constexpr std::uint32_t kDeltaDiffPiece = 65536;
constexpr std::uint32_t kDeltaControlBuffer = 4096;
constexpr std::uint32_t kDeltaDecoderFixedBytes = kDeltaStreams * (65536 + kDeltaReadBuffer) + kDeltaDiffPiece +
                                                  3 * kDeltaControlBuffer;

// The levels the encoder asks of KLZ for each stream (control, difference, gaps, literal);
// where a segment's windows would pass kDeltaMaxWindows, its largest streams are coded again
// at lower levels (smaller windows).
constexpr int kDeltaKlzLevels[kDeltaStreams] = {2, 4, 4, 5};
// The level of the difference and gap streams in the sparse coding (small streams, where a
// deeper search pays).
constexpr int kDeltaSparseKlzLevel = 8;

// The base fingerprint an entry of a delta carries as its extra information: the base's
// length, then the SHA-256 of its content.
constexpr std::uint32_t kDeltaFingerprintSize = 0;    // u64 LE
constexpr std::uint32_t kDeltaFingerprintDigest = 8;  // 32 bytes
constexpr std::uint32_t kDeltaFingerprintBytes = 40;

}  // namespace codec
