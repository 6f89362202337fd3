// JSON text for the tool's --json outputs: a writer that places the commas and escapes every
// string, so that what a command prints always parses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lumi {

// s as a JSON string literal, quotes included. s is UTF-8; a string that is not well-formed
// UTF-8 is taken as its UTF-16 round trip (plat::Utf8ToUtf16), so the text stays valid.
std::string JsonString(const std::string& s);

// Writes one JSON document to a stream: objects and arrays nest, Key names the next value
// of an object. The caller keeps the structure well formed; the writer keeps the syntax.
class JsonWriter
{
public:
    explicit JsonWriter(std::FILE* out) : m_out(out) {}

    void BeginObject() { Open('{'); }
    void EndObject() { Close('}'); }
    void BeginArray() { Open('['); }
    void EndArray() { Close(']'); }
    void Key(const char* name);
    void String(const std::string& utf8);
    void Number(std::uint64_t n);
    void SignedNumber(std::int64_t n);
    void Bool(bool b);
    void Null();
    // Key and value at once.
    void Field(const char* name, const std::string& utf8) { Key(name), String(utf8); }
    void Field(const char* name, const char* utf8) { Key(name), String(utf8); }
    void Field(const char* name, std::uint64_t n) { Key(name), Number(n); }
    void Field(const char* name, bool b) { Key(name), Bool(b); }
    // Ends the document with a line end and flushes; false when the stream failed.
    bool Finish();

private:
    void Open(char c);
    void Close(char c);
    void Value();  // a comma before every value but the first of its container

    std::FILE* m_out;
    std::vector<bool> m_first;  // per open container: nothing written in it yet
    bool m_afterKey = false;
};

}  // namespace lumi
