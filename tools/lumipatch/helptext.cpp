// Help-text pieces built from tables: word wrapping, lists and the encode-type names.
#include "tools/lumipatch/helptext.h"

#include "archive/encodetypes.h"

namespace lumi {

std::string Wrap(const std::string& text, std::size_t width)
{
    std::string out, line;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find(' ', at);
        const std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // Two spaces in a row, or one at either end, give an empty word; dropping it shrinks each
        // run to one space.
        if (word.empty())
            continue;
        // The 1 counts the joining space. With width 10, "hello" takes "four" (5 + 1 + 4 = 10) but
        // not "world" (11). The empty check keeps an overlong word from putting a blank line
        // before itself.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty())
        out += line + "\n";
    return out;
}

std::string JoinList(const std::vector<std::string>& items, const char* lastSeparator)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Only the separator before the last item differs; a single item gets none, an empty list
        // gives an empty string.
        if (i > 0)
            out += i + 1 == items.size() ? lastSeparator : ", ";
        out += items[i];
    }
    return out;
}

std::vector<std::string> EncodeTypeNames()
{
    std::size_t n = 0;
    const archive::EncodeType* rows = archive::EncodeTypes(&n);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i)
        if (!rows[i].NeedsBase())  // made by mkpatch --from only
            names.push_back(rows[i].name);
    return names;
}

}  // namespace lumi
