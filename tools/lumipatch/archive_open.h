// Opening an archive named on the command line (a plain archive or a patch program that
// carries one), passwords for keyed entries, and a depth-first walk over the entries.
#pragma once

#include <cstdint>
#include <string>

#include "archive/archive.h"
#include "archive/encodetypes.h"
#include "archive/exeimage.h"
#include "file/rawfile.h"

namespace lumi {

// The kit's narrow (code page 932) form of a UTF-8 host path; false when the code page
// cannot express it.
bool KitPath(const std::string& utf8, std::string& narrow);

// A byte range of a file seen as a read-only file of its own, which (unlike the PE image's
// resource view) can be duplicated: the archive opens an entry's record through a copy of
// its file (QRISAArchive::OpenRelative).
class RangeFile : public QSLFileObject
{
public:
    RangeFile() = default;
    ~RangeFile() override;
    RangeFile(const RangeFile&) = delete;
    RangeFile& operator=(const RangeFile&) = delete;

    // Views length bytes of file from offset on; owned says whether this view deletes file.
    void View(QSLFileObject* file, bool owned, std::uint64_t offset, std::uint64_t length);

    QSLFileObject* Duplicate() override;
    std::uint32_t Read(void* buffer, std::uint32_t bytes) override;
    std::uint32_t Write(const void*, std::uint32_t) override { return 0; }
    std::uint32_t GetLength() override { return std::uint32_t(m_length); }
    std::uint32_t Seek(std::int32_t offset, std::uint32_t origin) override
    {
        return std::uint32_t(SeekLarge(offset, origin));
    }
    std::uint32_t GetPosition() override { return std::uint32_t(m_position); }
    std::uint64_t GetLargeLength() override { return m_length; }
    std::uint64_t SeekLarge(std::int64_t offset, std::uint32_t origin) override;
    std::uint64_t GetLargePosition() override { return m_position; }

private:
    QSLFileObject* m_file = nullptr;
    bool m_owned = false;
    std::uint64_t m_offset = 0;
    std::uint64_t m_length = 0;
    std::uint64_t m_position = 0;
};

// An archive file opened for reading, with the archive over it. A PE image is read through
// its "IDR_ARCHIVE" resource of type "RT_RCDATA"; any other file as an archive itself.
class ArchiveInput
{
public:
    ArchiveInput() = default;
    ~ArchiveInput();
    ArchiveInput(const ArchiveInput&) = delete;
    ArchiveInput& operator=(const ArchiveInput&) = delete;

    // Opens path (UTF-8) and the archive in it; false with *what saying what is wrong.
    bool Open(const std::string& path, std::string* what);
    // Open, saying on stderr what is wrong ("lumipatch: PATH: ...") when it fails.
    bool OpenOrReport(const std::string& path);
    QRISAArchive& Archive() { return m_archive; }
    // The archive is a PE image's resource (a patch program's).
    bool IsImage() const { return m_isImage; }

private:
    bool m_isImage = false;
    ERawFile m_file;
    EXEImageFileObject m_image;
    RangeFile m_resource;  // the resource's bytes, as the archive reads them
    QRISAArchive m_archive;
};

// The English text of a kit status (the kit's own texts are the installer's, in Japanese).
std::string StatusTextEnglish(QSLStatus status);

// The name of an encode type in the table ("raw", "bshf", ...); an empty string for others.
const char* EncodeTypeName(std::uint32_t encodeType);

// The password of a command: read from a file (its first line, without the line end), or
// asked for once on the terminal, without echo, when standard input is one. Never taken
// from the command line. Held as code page 932 text, as the archive's keys use it: a line
// that is valid UTF-8 is taken as UTF-8 text and converted; any other line is taken as
// code page 932 bytes as they are.
class PasswordSource
{
public:
    PasswordSource() = default;
    ~PasswordSource();
    PasswordSource(const PasswordSource&) = delete;
    PasswordSource& operator=(const PasswordSource&) = delete;

    // Reads the password file's first line; false with *what saying what is wrong.
    bool ReadFile(const std::string& path, std::string* what);
    // ReadFile when path is not empty, saying on stderr what is wrong when it fails.
    bool ReadFileOrReport(const std::string& path);
    // The password for an entry of encodeType: null when that type takes none, or when there
    // is no file and no terminal to ask (the entry then uses the built-in default key).
    // confirm asks twice (for writing); a mismatch or an unusable password leaves no
    // password and sets Failed(), with Problem() saying why (said on stderr already when
    // not confirming).
    const char* For(std::uint32_t encodeType, bool confirm = false);
    // The same for an entry of the type of a row of the encode-type table.
    const char* For(const archive::EncodeType& type, bool confirm = false);
    bool Failed() const { return m_failed; }
    const std::string& Problem() const { return m_problem; }

private:
    std::string m_password;
    bool m_have = false;
    bool m_asked = false;
    bool m_failed = false;
    std::string m_problem;
};

// A password line as code page 932 bytes (see PasswordSource); false with *what when it
// cannot be used (a NUL byte, or UTF-8 text without a code page 932 form).
bool PasswordToAnsi(const std::string& line, std::string* narrow, std::string* what);

// Receives the entries of a walk in the archive's listing order; paths are narrow and
// joined with '\'.
class ArchiveVisitor
{
public:
    virtual ~ArchiveVisitor() = default;
    // The archive is in the entry's directory; the visitor may open the entry.
    virtual void OnFile(const QRISAArchive::FILE_INFO& entry, const std::string& path) = 0;
    // false skips the directory's content (and its OnLeave).
    virtual bool OnDirectory(const QRISAArchive::FILE_INFO& entry, const std::string& path) = 0;
    virtual void OnLeave() {}
};

// Visits every entry depth first with the archive's walker and its budget; false with
// *what naming where and why the walk ended (a damaged directory, a record reached twice,
// nesting or entries beyond the budget).
bool WalkArchive(QRISAArchive& archive, ArchiveVisitor& visitor, std::string* what);

// The file entries of the archive and their content bytes, for a progress total; false
// (totals 0) when the walk fails, which the real walk then reports.
bool ArchiveContentSize(QRISAArchive& archive, std::uint64_t* files, std::uint64_t* bytes);

}  // namespace lumi
