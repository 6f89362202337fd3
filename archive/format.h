// The container and archive format in one place: header, record and directory-entry layout
// (offsets and sizes, all integers little-endian), the signature and the record tags. The
// reader, the writer and the tests take every format fact from here.
#pragma once

#include <cstdint>

#include "kit/bytes.h"

namespace qmcformat {

// Container header: 64 bytes at the start of the file, followed by the root record's body.
constexpr std::uint32_t kHeaderBytes = 64;
constexpr std::uint8_t kSignature[8] = { 'Q', 'o', 'r', 'i', 'n', 0x1A, 0x00, 0x00 };
constexpr std::uint32_t kHeaderSignature = 0;      // 8 bytes
constexpr std::uint32_t kHeaderFileId = 8;         // u32; not verified when reading
constexpr std::uint32_t kHeaderReserved = 12;      // u32; must be 0
constexpr std::uint32_t kHeaderDescription = 16;   // NUL-padded text
constexpr std::uint32_t kHeaderDescriptionBytes = 32;
constexpr std::uint32_t kHeaderRootTag = 48;       // 8 zero bytes
constexpr std::uint32_t kHeaderRootLength = 56;    // u64; the reader takes the file's length instead

// What the archive writer puts in the header's file id and description.
constexpr std::uint32_t kArchiveFileId = 0x02000400;
constexpr char kArchiveDescription[] = "QRISA-Archive file";

// Record: an 8-byte tag compared as raw bytes, a u64 body length, then the body.
constexpr std::uint32_t kTagBytes = 8;
constexpr std::uint32_t kRecordTag = 0;
constexpr std::uint32_t kRecordLength = 8;
constexpr std::uint32_t kRecordHeaderBytes = 16;
// A body length of all ones: the record runs to the end of the file.
constexpr std::uint64_t kLengthToEndOfFile = ~std::uint64_t(0);

// Every directory body starts with a "DirEntry" record; each entry is a "filedata" record.
constexpr char kDirEntryTag[kTagBytes] = { 'D', 'i', 'r', 'E', 'n', 't', 'r', 'y' };
constexpr char kFileDataTag[kTagBytes] = { 'f', 'i', 'l', 'e', 'd', 'a', 't', 'a' };

// "DirEntry" body: a u32 entry count, then the entries back to back.
constexpr std::uint32_t kEntryCountBytes = 4;

// One directory entry: fixed fields, the extra information, then the name length and name.
constexpr std::uint32_t kEntryContentBytes = 0;   // u64 nBytes
constexpr std::uint32_t kEntryAttribute = 8;      // u32
constexpr std::uint32_t kEntryEncodeType = 12;    // u32
constexpr std::uint32_t kEntryOffset = 16;        // u64, from the start of the directory's body
constexpr std::uint32_t kEntryTime = 24;          // 8 bytes: s, min, h, weekday, day, month, u16 year
constexpr std::uint32_t kEntryTimeBytes = 8;
constexpr std::uint32_t kEntryExtraBytes = 32;    // u32 length of the extra information
constexpr std::uint32_t kEntryFixedBytes = 36;    // the extra information starts here
constexpr std::uint32_t kEntryNameLengthBytes = 4;  // u32 name length including its NUL

// An entry's time stamp as stored; carried, never interpreted by the reader.
struct EntryTime
{
    std::uint8_t nSecond;
    std::uint8_t nMinute;
    std::uint8_t nHour;
    std::uint8_t nWeek;  // day of the week, 0 = Sunday
    std::uint8_t nDay;
    std::uint8_t nMonth;
    std::uint16_t nYear;
};

inline EntryTime LoadEntryTime(const std::uint8_t* p)
{
    EntryTime t;
    t.nSecond = p[0];
    t.nMinute = p[1];
    t.nHour = p[2];
    t.nWeek = p[3];
    t.nDay = p[4];
    t.nMonth = p[5];
    t.nYear = kit::LoadLE16(p + 6);
    return t;
}

inline void StoreEntryTime(std::uint8_t* p, const EntryTime& t)
{
    p[0] = t.nSecond;
    p[1] = t.nMinute;
    p[2] = t.nHour;
    p[3] = t.nWeek;
    p[4] = t.nDay;
    p[5] = t.nMonth;
    kit::StoreLE16(p + 6, t.nYear);
}

}  // namespace qmcformat
