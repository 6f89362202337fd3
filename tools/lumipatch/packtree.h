// Gathering a host directory tree for the archive writer, and writing a file that replaces its
// target only once complete: the library side of `pack` and `mkpatch`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "archive/writer.h"

class QSLFileObject;

namespace lumi {

// A host directory tree gathered for the archive writer.
class HostTree
{
public:
    HostTree();
    ~HostTree();
    HostTree(const HostTree&) = delete;
    HostTree& operator=(const HostTree&) = delete;

    // Gathers the tree under dir. A file that is the same host file as skipPath (the archive
    // being replaced) is left out. False with *error saying which entry is unsuitable.
    bool Gather(const std::string& dir, const std::string& skipPath, std::string* error);
    // The tree gathered (null before Gather): file nodes hold their host paths.
    QRISAArchiveWriter::ENode* RootNode();
    // Files gathered and their bytes.
    std::uint64_t Files() const { return m_files; }
    std::uint64_t Bytes() const { return m_bytes; }

private:
    struct Root;
    Root* m_root;
    std::uint64_t m_files = 0;
    std::uint64_t m_bytes = 0;
};

// Makes path (UTF-8) by calling fill on a new file beside it, then flushing it to the disk
// and moving it over path. Nothing is left behind on failure. False with *error.
bool WriteReplacing(const std::string& path, const std::function<bool(QSLFileObject&, std::string*)>& fill,
                    std::string* error);
// The same with the bytes of data as the content.
bool WriteBytesReplacing(const std::string& path, const std::string& data, std::string* error);

// The whole content of the host file path (UTF-8), at most maxBytes, read through the kit's
// file layer. False with *why ("cannot open", "too large", "read error").
bool ReadWholeFile(const std::string& path, std::uint64_t maxBytes, std::string* data, std::string* why);

}  // namespace lumi
