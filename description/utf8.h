// The kit's UTF-8: the lenient reader shared by documents and archive entry names, the
// writer, and the lead-byte lengths that the reader of raw UTF-8 markup steps by.
#pragma once

#include <cstdint>

#include "kit/string.h"

// The lenient reader: any byte of 0x80 or more is a lead taking 1 + (consecutive 1-bits from
// bit 5 down, at most 6) following bytes, whose top bits are not tested; fewer are taken at
// the end; the value keeps its low 16 bits.
// Decodes [p, end) to out, at most one unit per byte; returns the end of the output.
char16_t* DecodeUtf8Run(const unsigned char* p, const unsigned char* end, char16_t* out);
// Appends the decoded bytes to text; text is left as it was when it cannot grow.
void DecodeUtf8Lenient(const void* ptrBytes, std::uint32_t nBytes, EWideString& text);

// Encodes [p, end) (each unit on its own, a surrogate as three bytes) to out, which holds
// three bytes a unit; returns the end of the output.
unsigned char* EncodeUtf8(const char16_t* p, const char16_t* end, unsigned char* out);

// A whole text as UTF-8, surrogate pairs joined into one four-byte form (the form of
// archive entry names); a lone surrogate becomes its own three-byte form.
EString EncodeUtf8Text(const EWideString& text);

// The byte length of the character that each byte starts, as the reader counts it (1 for
// bytes below 0x80).
const unsigned char* Utf8LeadLengths();
