// libFuzzer target: a Wine prefix's system.reg as the registry layer uses it: look every key
// and value up, then set an existing and a new value, and check that the edit changed
// nothing else: every other value of every key reads as before.
#include <string>
#include <vector>

#include "platform/posix/winereg.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace plat::winereg;

struct Reading
{
    std::u16string key;
    std::u16string name;
    bool found = false;
    bool parsed = false;
    std::uint32_t type = 0;
    std::string bytes;
};

// Every value line of every key line in the file (at most a few hundred), as read now.
std::vector<Reading> ReadAll(const std::string& file)
{
    std::vector<Reading> all;
    std::u16string key;
    bool inKey = false;
    for (std::size_t line = 0; line < file.size() && all.size() < 512;) {
        std::size_t p = line;
        if (file[line] == '[') {
            ++p;
            key = Unescape(file, p, ']');
            inKey = true;
        } else if (inKey && (file[line] == '"' || file[line] == '@')) {
            Reading r;
            r.key = key;
            if (file[line] == '"') {
                ++p;
                r.name = Unescape(file, p, '"');
            }
            all.push_back(r);
        }
        std::size_t e = file.find('\n', line);
        line = e == std::string::npos ? file.size() : e + 1;
    }
    for (Reading& r : all) {
        KeySpan span;
        ValueSpan value;
        if (FindKey(file, r.key, &span) != KeyState::Present)
            continue;
        r.found = FindValue(file, span, r.name, &value);
        if (r.found)
            r.parsed = ParseData(file, value, &r.type, &r.bytes);
    }
    return all;
}

// Sets key\name and checks the file afterwards: the value reads back as set and every other
// value reads as before.
void CheckSet(const std::string& original, const std::vector<Reading>& before, const std::u16string& key,
              const std::u16string& name, std::uint32_t type, const std::string& bytes)
{
    std::string file = original;
    if (SetValue(file, key, name, FormatValue(name, type, bytes), 0) == KeyState::Missing) {
        if (file != original)
            fuzz::Fail("a refused edit changed the file");
        return;
    }
    KeySpan span;
    ValueSpan value;
    std::uint32_t gotType = 0;
    std::string gotBytes;
    if (FindKey(file, key, &span) != KeyState::Present || !FindValue(file, span, name, &value) ||
        !ParseData(file, value, &gotType, &gotBytes) || gotType != type || gotBytes != bytes)
        fuzz::Fail("the value set does not read back");
    for (const Reading& r : before) {
        if (!r.found || (SameName(r.key, key) && SameName(r.name, name)))
            continue;
        Reading now;
        if (FindKey(file, r.key, &span) != KeyState::Present)
            fuzz::Fail("setting a value lost another key");
        now.found = FindValue(file, span, r.name, &value);
        if (now.found)
            now.parsed = ParseData(file, value, &now.type, &now.bytes);
        if (!now.found || now.parsed != r.parsed || now.type != r.type || now.bytes != r.bytes)
            fuzz::Fail("setting a value changed another one");
    }
}

// Names the registry calls can pass: C strings, and key paths of non-empty components.
bool Reachable(const Reading& r)
{
    if (r.key.empty() || r.key.find(u'\0') != std::u16string::npos || r.name.find(u'\0') != std::u16string::npos)
        return false;
    return r.key.front() != u'\\' && r.key.back() != u'\\' && r.key.find(u"\\\\") == std::u16string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string file(reinterpret_cast<const char*>(data), size);
    IsWin64(file);
    const std::vector<Reading> before = ReadAll(file);
    std::u16string key = u"Software\\Game", existing;
    for (const Reading& r : before) {
        if (Reachable(r)) {
            key = r.key;
            existing = r.name;
            break;
        }
    }
    std::string text;  // "x" as the registry holds it: UTF-16LE with its NUL
    text.assign("x\0\0\0", 4);
    const std::string binary(40, '\x5c');
    CheckSet(file, before, key, existing, 1, text);
    CheckSet(file, before, key, u"New Value", 3, binary);
    CheckSet(file, before, u"Software\\Other", u"", 4, std::string("\x01\x02\x03\x04", 4));
    return 0;
}
