// Reading and writing an 8 MiB install log with the description tree, against expat (parse
// only, and building a tree of its own), libxml2 (tree built / tree dumped) and pugixml (its
// DOM parsed from a copy of the bytes / saved into memory) on the same bytes; and a Shift_JIS log of mostly Japanese
// names read from its bytes against the same log read through a decoded copy. Prints the ratios as `ratio NAME VALUE`
// lines last.
#include <benchmark/benchmark.h>

#include <expat.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pugixml.hpp>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "best_times.h"

#include "description/description.h"
#include "description/textencoding.h"
#include "file/memoryfile.h"

namespace {
// An install log as the product's installer and this writer lay it out: nested directory
// elements, file elements with spaces as references, some Japanese names, a comment.
const std::string& Log()
{
    static std::string text;
    if (!text.empty())
        return text;
    text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!-- uninstall information -->\r\n<setup version=\"1.00\">\r\n";
    text += "\t<directory path=\"C:\\Program&#32;Files\\\xe3\x83\xab\xe3\x83\x9f\xe3\x82\xa8\xe3\x83\xab\">\r\n";
    const char* kinds[] = {"bgm", "voice", "image", "script", "data\xe7\x94\xbb\xe5\x83\x8f"};
    for (int d = 0; text.size() < (8u << 20); ++d) {
        text += "\t\t<directory path=\"" + std::string(kinds[d % 5]) + std::to_string(d) + "\">\r\n";
        for (int f = 0; f < 200 && text.size() < (8u << 20); ++f) {
            text += "\t\t\t<file path=\"" + std::string(kinds[(d + f) % 5]) + "&#32;" + std::to_string(d * 1000 + f) +
                    ".dat\" size=\"" + std::to_string(f * 4099 % 100000) + "\"/>\r\n";
        }
        text += "\t\t</directory>\r\n";
    }
    text += "\t</directory>\r\n</setup>\r\n";
    return text;
}

void BM_ReadDescription(benchmark::State& state)
{
    const std::string& log = Log();
    for (auto _ : state) {
        // The reader takes the bytes from a buffer that it empties: filling it is not timed,
        // as the peers are handed bytes already in memory.
        state.PauseTiming();
        EStreamBuffer buffer;
        buffer.Write(log.data(), std::uint32_t(log.size()));
        state.ResumeTiming();
        EDescription root;
        benchmark::DoNotOptimize(root.ReadDescription(buffer, EDescription::formatXmlDocument, 1));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(log.size()));
}
BENCHMARK(BM_ReadDescription)->Unit(benchmark::kMillisecond);

// A Shift_JIS log of about 8 MiB whose names and values are mostly Japanese (two-byte
// characters, some with a second byte in 0x40-0x7E).
const std::string& JapaneseLog()
{
    static std::string text;
    if (!text.empty())
        return text;
    const char16_t* const names[] = {u"\u30EB\u30DF\u30A8\u30EB", u"\u753B\u50CF\u30C7\u30FC\u30BF",
                                     u"\u97F3\u58F0\u8868\u793A", u"\u80CC\u666F\u30BD\u30D5\u30C8"};
    EWideString wide(u"<?xml version=\"1.0\" encoding=\"shift_jis\"?>\r\n<setup>\r\n");
    for (int d = 0; wide.GetLength() < (6u << 20); ++d) {
        wide += u"\t<directory path=\"";
        wide += names[d % 4];
        wide += u"\">\r\n";
        for (int f = 0; f < 100; ++f) {
            wide += u"\t\t<file path=\"";
            wide += names[(d + f) % 4];
            wide += names[(d + f + 1) % 4];
            wide += u"&#32;";
            wide += names[(d + 2 * f) % 4];
            wide += u".dat\">\u8AAC\u660E\u6587\u3067\u3059\u3002</file>\r\n";
        }
        wide += u"\t</directory>\r\n";
    }
    wide += u"</setup>\r\n";
    EString bytes;
    EncodeText(ENCODING_SHIFT_JIS, bytes, wide);
    text.assign(bytes.GetString(), bytes.GetLength());
    return text;
}

// range(0) == 0 reads the bytes as they are; 1 ends them with a lone lead byte, after which
// the text can no longer be read in its bytes, so the reader decodes it all first.
void BM_ReadJapanese(benchmark::State& state)
{
    std::string log = JapaneseLog();
    if (state.range(0))
        log += '\x81';
    for (auto _ : state) {
        state.PauseTiming();
        EStreamBuffer buffer;
        buffer.Write(log.data(), std::uint32_t(log.size()));
        state.ResumeTiming();
        EDescription root;
        benchmark::DoNotOptimize(root.ReadDescription(buffer, EDescription::formatXmlDocument, 0));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(log.size()));
}
BENCHMARK(BM_ReadJapanese)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ExpatParse(benchmark::State& state)
{
    const std::string& log = Log();
    for (auto _ : state) {
        XML_Parser p = XML_ParserCreate(nullptr);
        benchmark::DoNotOptimize(XML_Parse(p, log.data(), int(log.size()), 1));
        XML_ParserFree(p);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(log.size()));
}
BENCHMARK(BM_ExpatParse)->Unit(benchmark::kMillisecond);

// The tree a program on expat would build: each element with its name, attributes, text
// and children, the strings copied out of the parser's buffers.
struct PeerNode
{
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;
    std::vector<std::unique_ptr<PeerNode>> children;
};

struct PeerBuilder
{
    PeerNode root;
    std::vector<PeerNode*> open{&root};

    static void Start(void* user, const XML_Char* name, const XML_Char** attributes)
    {
        PeerBuilder* b = static_cast<PeerBuilder*>(user);
        std::unique_ptr<PeerNode> node(new PeerNode);
        node->tag = name;
        for (const XML_Char** a = attributes; *a; a += 2)
            node->attributes.emplace_back(a[0], a[1]);
        PeerNode* raw = node.get();
        b->open.back()->children.push_back(std::move(node));
        b->open.push_back(raw);
    }
    static void End(void* user, const XML_Char*) { static_cast<PeerBuilder*>(user)->open.pop_back(); }
    static void Text(void* user, const XML_Char* s, int n) { static_cast<PeerBuilder*>(user)->open.back()->text.append(s, std::size_t(n)); }
};

void BM_ExpatTree(benchmark::State& state)
{
    const std::string& log = Log();
    for (auto _ : state) {
        PeerBuilder builder;
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetUserData(p, &builder);
        XML_SetElementHandler(p, PeerBuilder::Start, PeerBuilder::End);
        XML_SetCharacterDataHandler(p, PeerBuilder::Text);
        benchmark::DoNotOptimize(XML_Parse(p, log.data(), int(log.size()), 1));
        XML_ParserFree(p);
        benchmark::DoNotOptimize(builder.root.children.size());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(log.size()));
}
BENCHMARK(BM_ExpatTree)->Unit(benchmark::kMillisecond);

void BM_LibXml2Read(benchmark::State& state)
{
    const std::string& log = Log();
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(log.data(), int(log.size()), nullptr, nullptr, XML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(log.size()));
}
BENCHMARK(BM_LibXml2Read)->Unit(benchmark::kMillisecond);

// The writer into a memory file. With range(0) == 1 one file with room for the whole
// document (its size taken from a first write) is rewritten from its start on every pass,
// as the C library hands libxml2 its freed buffer again, so the time is the writer's own;
// with 0 every pass starts an empty file, and the time includes the file growing by
// reallocation and the fresh pages of each new block.
void BM_WriteDescription(benchmark::State& state)
{
    const std::string& log = Log();
    EStreamBuffer buffer;
    buffer.Write(log.data(), std::uint32_t(log.size()));
    EDescription root;
    root.ReadDescription(buffer, EDescription::formatXmlDocument, 1);
    std::uint32_t size = 0;
    if (state.range(0)) {
        EMemoryFile first;
        first.Create(0);
        root.WriteDescription(first, 0, EDescription::formatXmlDocument, 1);
        size = first.GetLength();
    }
    std::int64_t bytes = 0;
    EMemoryFile reused;
    reused.Create(size);
    for (auto _ : state) {
        EMemoryFile fresh;
        EMemoryFile& out = size ? reused : fresh;
        if (size)
            out.Seek(0, FromBegin);
        else
            out.Create(0);
        root.WriteDescription(out, 0, EDescription::formatXmlDocument, 1);
        bytes += out.GetPosition();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_WriteDescription)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_LibXml2Dump(benchmark::State& state)
{
    const std::string& log = Log();
    xmlDocPtr doc = xmlReadMemory(log.data(), int(log.size()), nullptr, nullptr, XML_PARSE_NONET);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        xmlChar* mem = nullptr;
        int size = 0;
        xmlDocDumpMemory(doc, &mem, &size);
        bytes += size;
        xmlFree(mem);
    }
    xmlFreeDoc(doc);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_LibXml2Dump)->Unit(benchmark::kMillisecond);
// pugixml's parse into its DOM with its default options, from the bytes in memory (copied
// into the document's own buffer, as the reader takes them over from its buffer).
void BM_PugixmlParse(benchmark::State& state)
{
    const std::string& log = Log();
    for (auto _ : state) {
        pugi::xml_document doc;
        benchmark::DoNotOptimize(doc.load_buffer(log.data(), log.size()).status);
        benchmark::DoNotOptimize(doc.first_child().internal_object());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(log.size()));
}
BENCHMARK(BM_PugixmlParse)->Unit(benchmark::kMillisecond);

// pugixml's save with its default indentation, into one buffer with room for the whole
// document that is rewritten from its start on every pass (like BM_WriteDescription/1).
struct PugixmlBuffer : pugi::xml_writer
{
    std::vector<char> bytes;
    std::size_t used = 0;
    void write(const void* data, std::size_t size) override
    {
        if (bytes.size() - used < size)
            bytes.resize(used + size);
        std::memcpy(bytes.data() + used, data, size);
        used += size;
    }
};

void BM_PugixmlSave(benchmark::State& state)
{
    const std::string& log = Log();
    pugi::xml_document doc;
    doc.load_buffer(log.data(), log.size());
    PugixmlBuffer out;
    doc.save(out);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        out.used = 0;
        doc.save(out);
        bytes += std::int64_t(out.used);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PugixmlSave)->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char** argv)
{
    // The C library gives a freed heap top back to the system once it passes its trim
    // threshold, which it raises only after some large block was freed: whether a peer's
    // next document faults in all of its pages again would depend on which benchmark ran
    // before. The peers keep their pages, as the kit heap keeps its segments.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    benchmark::Initialize(&argc, argv);
    benchtool::BestTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const struct
    {
        const char* name;
        const char* kit;
        const char* peer;
    } ratios[] = {
        {"read_vs_expat_tree", "BM_ReadDescription", "BM_ExpatTree"},
        {"read_vs_expat_parse", "BM_ReadDescription", "BM_ExpatParse"},
        {"read_vs_libxml2", "BM_ReadDescription", "BM_LibXml2Read"},
        {"read_japanese_bytes_vs_decoded", "BM_ReadJapanese/0", "BM_ReadJapanese/1"},
        {"read_vs_pugixml", "BM_ReadDescription", "BM_PugixmlParse"},
        {"write_vs_pugixml", "BM_WriteDescription/1", "BM_PugixmlSave"},
        {"write_vs_libxml2_dump", "BM_WriteDescription/1", "BM_LibXml2Dump"},
        {"write_growing_file_vs_libxml2_dump", "BM_WriteDescription/0", "BM_LibXml2Dump"},
    };
    for (const auto& r : ratios) {
        const double kit = reporter.Cpu(r.kit), peer = reporter.Cpu(r.peer);
        if (kit > 0 && peer > 0)
            std::printf("ratio %s %.3f\n", r.name, peer / kit);
    }
    benchmark::Shutdown();
    return 0;
}
