// The kit's own text encodings: bytes in five encodings <-> UTF-16, the same on every system.
#pragma once

#include <cstdint>
#include <cstring>

#include "kit/status.h"
#include "kit/string.h"

// Encoding numbers; the names are what an XML declaration carries.
constexpr int ENCODING_SHIFT_JIS = 0;   // "shift_jis"
constexpr int ENCODING_UTF8 = 1;        // "utf-8"
constexpr int ENCODING_ISO2022JP = 2;   // "iso-2022-jp"
constexpr int ENCODING_EUCJP = 3;       // "euc-jp"
constexpr int ENCODING_UTF16 = 4;       // "utf-16" (little-endian, no byte-order mark)
constexpr int ENCODING_COUNT = 5;

// The name of an encoding number, or null for an invalid number.
const char* GetEncodingName(int nEncoding);
// The number of a name compared without regard to ASCII case, or -1.
int FindEncoding(const char16_t* pwszName, std::uint32_t nLength);

// Bytes -> UTF-16, appended to text (which the caller passes empty). 0, or for an invalid
// number the status carrying the invalid-encoding message.
QSLStatus DecodeText(int nEncoding, const EString& bytes, EWideString& text);
QSLStatus DecodeText(int nEncoding, const void* ptrBytes, std::uint32_t nBytes, EWideString& text);
// UTF-16 -> bytes; the target's previous content is replaced.
QSLStatus EncodeText(int nEncoding, EString& bytes, const EWideString& text);
QSLStatus EncodeText(int nEncoding, EString& bytes, const char16_t* ptrText, std::uint32_t nLength);

// Reading Shift_JIS and UTF-8 without converting the whole text: in both, a byte below 0x80
// is one code of its own and every other byte starts a character that runs over a fixed
// number of bytes (its following bytes may themselves be below 0x80, so they are stepped
// over, never read as codes).
// The byte length of the character that each lead byte starts (1 for bytes below 0x80;
// fewer bytes remain at the end of a text), or null for an encoding not read this way.
const unsigned char* GetLeadLengths(int nEncoding);
// The offset of the first character of 0x80 or more bytes whose code is below 0x80 (a
// Shift_JIS pair without a character gives '?', an overlong UTF-8 form an ASCII code), or
// nBytes when every such character decodes to 0x80 or above.
std::uint32_t FindNarrowMultibyte(int nEncoding, const void* ptrBytes, std::uint32_t nBytes);
// The encodings without state between characters in which every code below 0x80 is its own
// byte (Shift_JIS, UTF-8, EUC-JP): the most bytes one unit takes, or 0 for any other number.
unsigned GetUnitBytes(int nEncoding);
// Encodes [p, end) in such an encoding exactly as EncodeText encodes it within a whole text,
// to out, which holds GetUnitBytes bytes a unit; returns the end of the output.
unsigned char* EncodeRun(int nEncoding, const char16_t* p, const char16_t* end, unsigned char* out);
// Decodes whole characters [p, end) to out, at most one unit per byte, exactly as
// DecodeText decodes them within a whole text; returns the end of the output.
char16_t* DecodeRun(int nEncoding, const unsigned char* p, const unsigned char* end, char16_t* out);
