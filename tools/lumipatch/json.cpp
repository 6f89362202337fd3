// The JSON writer of the tool's --json outputs (see json.h).
#include "tools/lumipatch/json.h"

#include "platform/utf.h"

namespace lumi {

std::string JsonString(const std::string& s)
{
    const std::string text = plat::IsUtf8(s) ? s : plat::Utf16ToUtf8(plat::Utf8ToUtf16(s));
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, a UTF-8 lead byte such as 0xE3 would be negative and pass for a
        // control character in the test against 0x20.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04X", unsigned(c));
                out += esc;
            } else {
                out += ch;
            }
        }
    }
    return out + "\"";
}

void JsonWriter::Value()
{
    // The comma, if one was due, went out before the key, so the value after it gets none.
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (!m_first.empty()) {
        if (!m_first.back())
            std::fputc(',', m_out);
        m_first.back() = false;
    }
}

void JsonWriter::Open(char c)
{
    // Value must run before the push: the comma belongs to the enclosing container, whose flag it
    // clears, while the new container starts with a flag of its own.
    Value();
    std::fputc(c, m_out);
    m_first.push_back(true);
}

void JsonWriter::Close(char c)
{
    // Needs an open container, as pop_back on an empty vector is undefined.
    m_first.pop_back();
    std::fputc(c, m_out);
}

void JsonWriter::Key(const char* name)
{
    Value();
    std::fprintf(m_out, "%s:", JsonString(name).c_str());
    m_afterKey = true;
}

void JsonWriter::String(const std::string& utf8)
{
    Value();
    std::fputs(JsonString(utf8).c_str(), m_out);
}

void JsonWriter::Number(std::uint64_t n)
{
    Value();
    std::fprintf(m_out, "%llu", (unsigned long long)n);
}

void JsonWriter::SignedNumber(std::int64_t n)
{
    Value();
    std::fprintf(m_out, "%lld", (long long)n);
}

void JsonWriter::Bool(bool b)
{
    Value();
    std::fputs(b ? "true" : "false", m_out);
}

void JsonWriter::Null()
{
    Value();
    std::fputs("null", m_out);
}

bool JsonWriter::Finish()
{
    std::fputc('\n', m_out);
    // fflush reports a failure to write what is still buffered, ferror one that happened in an
    // earlier call.
    return std::fflush(m_out) == 0 && !std::ferror(m_out);
}

}  // namespace lumi
