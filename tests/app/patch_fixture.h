// Shared set-up of the patch tests: an installed game in a scratch Windows world and
// payload archives built from in-memory trees.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/installlog.h"
#include "app/patchcore.h"
#include "archive/entry_encoders.h"
#include "archive/manifest.h"
#include "archive/writer.h"
#include "file/memoryfile.h"
#include "file/rawfile.h"
#include "platform/file.h"
#include "platform/sha256.h"
#include "platform/utf.h"
#include "tests/support/testutil.h"

namespace patchtest {

namespace fs = std::filesystem;

// A payload tree: path with '/' separators (UTF-8) -> content; a path ending in '/' is an
// (empty) directory.
typedef std::map<std::string, std::string> Tree;

inline std::u16string Widen(const std::string& utf8) { return plat::Utf8ToUtf16(utf8); }

// The scratch world: on POSIX a Wine prefix whose C: holds the game; on Windows a
// temporary directory.
class World
{
public:
    World()
    {
#ifdef _WIN32
        m_host = m_tmp.Path() + "\\Game";
        fs::create_directories(m_host);
        m_root = m_host + "\\";
#else
        fs::create_directories(fs::path(m_tmp.Path()) / "drive_c" / "Game");
        fs::create_directories(fs::path(m_tmp.Path()) / "dosdevices");
        fs::create_directory_symlink("../drive_c", fs::path(m_tmp.Path()) / "dosdevices" / "c:");
        plat::SetWinePrefix(m_tmp.Path());
        m_host = m_tmp.Path() + "/drive_c/Game";
        m_root = "C:\\Game\\";
#endif
    }
    ~World()
    {
#ifndef _WIN32
        plat::SetWinePrefix("");
#endif
    }
    const std::string& Prefix() const { return m_tmp.Path(); }
    // Narrow Windows path of the installation directory, with a final '\'.
    const std::string& Root() const { return m_root; }
    // The log's form of a directory: Root() without its final '\', plus a relative part.
    std::string LogPath(const std::string& rel = "") const
    {
        std::string p = m_root.substr(0, m_root.size() - 1);
        return rel.empty() ? p : p + "\\" + rel;
    }
    fs::path Host(const std::string& rel) const { return fs::path(m_host) / fs::u8path(rel); }
    void Put(const std::string& rel, const std::string& bytes)
    {
        fs::create_directories(Host(rel).parent_path());
        testutil::WriteFile(Host(rel), bytes);
    }
    std::string Get(const std::string& rel) const { return testutil::ReadFile(Host(rel)); }
    bool Has(const std::string& rel) const
    {
        std::error_code ec;
        return fs::exists(Host(rel), ec);
    }
    std::string Scratch(const std::string& name) const { return m_tmp / name; }

    // An install log whose setup element holds one directory element for dirPath, listing
    // the given files.
    void PutLog(const std::string& rel, const std::string& dirPath, const std::vector<std::string>& files = {})
    {
        std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<setup>\r\n\t<directory path=\"" + dirPath + "\">\r\n";
        for (const std::string& f : files)
            x += "\t\t<file path=\"" + f + "\"/>\r\n";
        x += "\t</directory>\r\n</setup>\r\n";
        Put(rel, x);
    }

private:
    testutil::TempDir m_tmp;
    std::string m_host;
    std::string m_root;
};

// Builds an archive file from a tree: every file stored with encoder (raw when null), or,
// when `encoded` is given, only the files it names.
inline void BuildArchive(const std::string& path, const Tree& tree, QRISAEntryEncoder* encoder = nullptr,
                         const std::set<std::string>* encoded = nullptr)
{
    QRISAArchiveWriter::ENode root(u"", true);
    std::vector<std::unique_ptr<EMemoryFile>> sources;
    std::map<std::string, QRISAArchiveWriter::ENode*> dirs{{"", &root}};
    auto dirFor = [&](const std::string& p) {
        QRISAArchiveWriter::ENode* node = &root;
        std::string sofar;
        std::size_t start = 0;
        for (std::size_t slash; (slash = p.find('/', start)) != std::string::npos; start = slash + 1) {
            sofar = p.substr(0, slash);
            auto it = dirs.find(sofar);
            if (it == dirs.end())
                it = dirs.emplace(sofar, node->AddDirectory(Widen(p.substr(start, slash - start)).c_str())).first;
            node = it->second;
        }
        return std::make_pair(node, p.substr(start));
    };
    for (const auto& kv : tree) {
        auto where = dirFor(kv.first);
        if (where.second.empty())
            continue;
        sources.emplace_back(new EMemoryFile);
        sources.back()->Create(std::uint32_t(kv.second.size()));
        sources.back()->Write(kv.second.data(), std::uint32_t(kv.second.size()));
        QRISAArchiveWriter::ENode* file = where.first->AddFile(Widen(where.second).c_str(), sources.back().get());
        file->m_pEncoder = !encoded || encoded->count(kv.first) ? encoder : nullptr;
    }
    ERawFile out;
    ASSERT_EQ(out.Open(path.c_str(), modeCreate | modeWrite), eslErrSuccess);
    QRISAArchiveWriter w;
    ASSERT_EQ(w.Write(out, root), eslErrSuccess);
}

// The installed form of a tree path: '\' between names.
inline std::string Backslashed(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// A manifest for a payload tree (every file of it, with its size and SHA-256) and the files
// the patch removes ('/' or '\' between names).
inline manifest::Manifest ManifestOf(const Tree& tree, const std::vector<std::string>& removals = {})
{
    manifest::Manifest m;
    m.productKey = "game";
    m.version = "1.01";
    for (const auto& kv : tree) {
        if (!kv.first.empty() && kv.first.back() == '/')
            continue;
        manifest::File f;
        f.path = Backslashed(kv.first);
        f.size = kv.second.size();
        EXPECT_TRUE(plat::Sha256Of(kv.second.data(), kv.second.size(), f.digest.data()));
        m.files.push_back(f);
    }
    for (const std::string& r : removals)
        m.removals.push_back(Backslashed(r));
    return m;
}

// Files and directories below the installation directory whose names the patch reserves for
// its staging, backup and journal files.
inline std::vector<std::string> Leftovers(World& world)
{
    std::vector<std::string> out;
    for (const auto& entry :
         fs::recursive_directory_iterator(world.Host(""), fs::directory_options::follow_directory_symlink))
        if (entry.path().filename().string().rfind("~$", 0) == 0)
            out.push_back(entry.path().string());
    return out;
}

// Every file and directory below the installation directory: relative path -> bytes (a
// directory's path ends with '/' and maps to nothing). Symbolic links to directories are
// followed, as the patch follows them.
inline std::map<std::string, std::string> Snapshot(World& world)
{
    std::map<std::string, std::string> out;
    fs::path root = world.Host("");
    for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink)) {
        std::string rel = fs::relative(entry.path(), root).generic_string();
        if (entry.is_directory())
            out[rel + "/"] = "";
        else
            out[rel] = testutil::ReadFile(entry.path());
    }
    return out;
}

// The file paths recorded under the directory element of a log, in order.
inline std::vector<std::string> Recorded(World& world, const std::string& logRel, const std::string& dirPath)
{
    std::vector<std::string> out;
    ERawFile f;
    EXPECT_EQ(f.Open((world.Root() + logRel).c_str(), modeRead | shareRead), eslErrSuccess);
    EInstallLog log;
    EXPECT_EQ(log.ReadLog(f), eslErrSuccess);
    EDescription* node = log.FindDirectory(EWideString(dirPath.c_str()).GetString());
    if (!node)
        return out;
    for (int i = 0; i < node->GetContentCount(); ++i) {
        EDescription* c = node->GetContentAt(i);
        if (c->GetTag() == u"file")
            out.push_back(EString(*c->FindAttribute(u"path")).GetString());
    }
    return out;
}

}  // namespace patchtest
