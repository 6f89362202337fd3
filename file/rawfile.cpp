// ERawFile: open modes, locking and relative opening over the platform's file calls.
#include "file/rawfile.h"

#include <cstdint>
#include <new>
#include <string>

#include "file/fileobject.h"

QSL_IMPLEMENT_CLASS(QSLFileObject, QSLObject, "QSLFileObject")
QSL_IMPLEMENT_CLASS(ERawFile, QSLFileObject, "ERawFile")

namespace {
std::uint32_t AccessOf(std::uint32_t mode)
{
    return ((mode & modeRead) ? plat::kAccessRead : 0) | ((mode & modeWrite) ? plat::kAccessWrite : 0);
}
std::uint32_t ShareOf(std::uint32_t mode)
{
    return ((mode & shareRead) ? plat::kShareRead : 0) | ((mode & shareWrite) ? plat::kShareWrite : 0);
}
bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }
}  // namespace

ERawFile::~ERawFile() { Close(); }

void ERawFile::Close()
{
    plat::Guard g(m_cs);
    if (m_handle != plat::kInvalidFile)
        plat::FileClose(m_handle);
    m_handle = plat::kInvalidFile;
    m_openMode = 0;
    m_positionKnown = false;
    m_positionShared = false;
    m_systemBehind = false;
    m_readsAt = false;
}

bool ERawFile::CatchUp()
{
    if (m_readsAt)
        return false;  // its handle's position is not its own (POSIX): only positioned reads
    if (!m_systemBehind)
        return true;
    std::uint64_t at = 0;
    if (!plat::FileSeek(m_handle, static_cast<std::int64_t>(m_position), plat::kSeekBegin, &at) || at != m_position)
        return false;  // still behind; the followed position stays right
    m_systemBehind = false;
    return true;
}

void ERawFile::Advance(bool ok, std::uint64_t moved)
{
    if (ok && m_positionKnown)
        m_position += moved;
    else
        m_positionKnown = false;
}

QSLStatus ERawFile::Open(const char* pszName, std::uint32_t nMode)
{
    Close();
    if (!pszName || !*pszName)
        return eslErrGeneral;
    // A drive that does not exist is refused before the system could prompt for it.
    if (pszName[1] == ':') {
        std::uint32_t t = plat::DriveType(pszName[0]);
        if (t == plat::kDriveUnknown || t == plat::kDriveNoRootDir)
            return eslErrGeneral;
    }
    // The platform layer builds host paths in standard strings; memory that runs out there
    // ends here as a failed open, never as an exception out of the kit.
    plat::FileHandle h = plat::kInvalidFile;
    const plat::Disposition disp = !(nMode & modeCreate)    ? plat::Disposition::OpenExisting
                                   : (nMode & modeExclusive) ? plat::Disposition::CreateNew
                                                             : plat::Disposition::CreateAlways;
    // An open that fails after it made a new file exclusively takes that file away again: the
    // name was free, so the file is this call's own, and a caller that sees the open fail
    // would otherwise leave it behind (or take it for another program's).
    auto abandon = [&] {
        plat::FileClose(h);
        if (disp == plat::Disposition::CreateNew) {
            try {
                plat::FileRemove(pszName);
            } catch (const std::bad_alloc&) {
            }
        }
        return eslErrGeneral;
    };
    try {
        // Relative opening and duplicates go by the full path: one cut short would name
        // another file. It is taken before the system is asked, so that memory running out
        // fails the open before anything is made (or an old file cut by a create).
        const std::string full = plat::FullPath(pszName);
        {
            plat::Guard g(m_cs);
            if (!m_fullPath.Assign(full.c_str()) || m_fullPath.GetLength() != full.size())
                return eslErrGeneral;
        }
        h = plat::FileOpen(pszName, AccessOf(nMode), ShareOf(nMode), disp);
        if (h == plat::kInvalidFile)
            return eslErrGeneral;
        plat::Guard g(m_cs);
        m_handle = h;
        m_openMode = nMode;
        m_position = 0;  // a file opened or created stands at its start
        m_positionKnown = true;
        m_systemBehind = false;
    } catch (const std::bad_alloc&) {
        if (h != plat::kInvalidFile)
            return abandon();
        return eslErrGeneral;
    }
    return eslErrSuccess;
}

QSLStatus ERawFile::Flush()
{
    plat::Guard g(m_cs);
    return plat::FileFlush(m_handle) ? eslErrSuccess : eslErrGeneral;
}

QSLStatus ERawFile::BeginFlush()
{
    plat::Guard g(m_cs);
    return plat::FileBeginFlush(m_handle) ? eslErrSuccess : eslErrGeneral;
}

std::uint64_t ERawFile::CopyFrom(ERawFile& source, std::uint64_t offset, std::uint64_t n)
{
    if (&source == this)
        return 0;  // a file is not copied into itself
    // Both objects are held, always in the same order, so that two copies in opposite
    // directions cannot wait for each other.
    ERawFile* first = this < &source ? this : &source;
    ERawFile* second = first == this ? &source : this;
    plat::Guard g1(first->m_cs);
    plat::Guard g2(second->m_cs);
    if (!CatchUp())
        return 0;
    std::uint64_t done = 0;
    const bool ok = plat::FileCopyRange(source.m_handle, offset, m_handle, n, &done);
    Advance(ok, done);
    return done;
}

ERawFile* ERawFile::DuplicateForCopies()
{
    plat::Guard g(m_cs);
    if (m_handle == plat::kInvalidFile || !CatchUp())
        return nullptr;
    ERawFile* copy = new ERawFile;
    if (!copy)
        return nullptr;
    copy->m_fullPath = m_fullPath;
    copy->m_handle = plat::FileDuplicate(m_handle);
    if (copy->m_handle == plat::kInvalidFile || copy->m_fullPath.GetLength() != m_fullPath.GetLength()) {
        delete copy;
        return nullptr;
    }
    copy->m_openMode = m_openMode;
    copy->m_positionShared = true;
    if (!plat::kPositionedReadsKeepPosition)
        m_positionShared = true;
    return copy;
}

ERawFile* ERawFile::DuplicateForReads()
{
    plat::Guard g(m_cs);
    if (m_handle == plat::kInvalidFile)
        return nullptr;
    ERawFile* copy = new ERawFile;
    if (!copy)
        return nullptr;
    copy->m_fullPath = m_fullPath;
    copy->m_handle = plat::FileReopenForReads(m_handle);
    if (copy->m_handle == plat::kInvalidFile || copy->m_fullPath.GetLength() != m_fullPath.GetLength()) {
        delete copy;
        return nullptr;
    }
    copy->m_openMode = modeRead;
    copy->m_readsAt = true;
    copy->m_position = 0;
    copy->m_positionKnown = true;
    return copy;
}

QSLFileObject* ERawFile::Duplicate()
{
    plat::Guard g(m_cs);
    ERawFile* copy = new ERawFile;
    if (!copy)
        return nullptr;
    copy->m_fullPath = m_fullPath;
    if (copy->m_fullPath.GetLength() != m_fullPath.GetLength()) {
        delete copy;
        return nullptr;
    }
    plat::FileHandle h = plat::kInvalidFile;
    // Reopening by path gives the copy a position of its own; otherwise it shares ours.
    if ((m_openMode & modeRead) && !m_fullPath.IsEmpty()) {
        std::uint32_t access = plat::kAccessRead | ((m_openMode & modeWrite) ? plat::kAccessWrite : 0);
        try {
            h = plat::FileOpen(m_fullPath.GetString(), access, ShareOf(m_openMode), plat::Disposition::OpenExisting);
        } catch (const std::bad_alloc&) {
            h = plat::kInvalidFile;
        }
    }
    if (h != plat::kInvalidFile) {
        copy->m_positionKnown = true;  // reopened: at its start
    } else if (m_handle != plat::kInvalidFile && CatchUp()) {
        h = plat::FileDuplicate(m_handle);
        // Both handles now move one position: neither may answer from memory again.
        m_positionShared = copy->m_positionShared = true;
    }
    copy->m_handle = h;
    copy->m_openMode = m_openMode;
    return copy;
}

std::uint32_t ERawFile::Read(void* ptrBuffer, std::uint32_t nBytes)
{
    plat::Guard g(m_cs);
    std::uint32_t done = 0;
    if (m_handle == plat::kInvalidFile)
        return 0;
    if (m_systemBehind || m_readsAt) {
        // A positioned read moves the followed position by exactly what it gave, failed or not.
        plat::FileReadAt(m_handle, m_position, ptrBuffer, nBytes, &done);
        m_position += done;
        return done;
    }
    const bool ok = plat::FileRead(m_handle, ptrBuffer, nBytes, &done);
    Advance(ok, done);
    return done;
}

std::uint32_t ERawFile::Write(const void* ptrBuffer, std::uint32_t nBytes)
{
    plat::Guard g(m_cs);
    std::uint32_t done = 0;
    if (m_handle != plat::kInvalidFile && CatchUp()) {
        const bool ok = plat::FileWrite(m_handle, ptrBuffer, nBytes, &done);
        Advance(ok, done);
    }
    return done;
}

std::uint32_t ERawFile::GetLength() { return static_cast<std::uint32_t>(GetLargeLength()); }

std::uint32_t ERawFile::Seek(std::int32_t nOffset, std::uint32_t nOrigin)
{
    return static_cast<std::uint32_t>(SeekLarge(nOffset, nOrigin));
}

std::uint32_t ERawFile::GetPosition() { return static_cast<std::uint32_t>(GetLargePosition()); }

QSLStatus ERawFile::SetEndOfFile()
{
    plat::Guard g(m_cs);
    return CatchUp() && plat::FileTruncate(m_handle) ? eslErrSuccess : eslErrGeneral;
}

std::uint64_t ERawFile::GetLargeLength()
{
    plat::Guard g(m_cs);
    std::uint64_t n = 0;
    plat::FileGetSize(m_handle, &n);
    return n;
}

std::uint64_t ERawFile::SeekLarge(std::int64_t nOffset, std::uint32_t nOrigin)
{
    plat::Guard g(m_cs);
    const bool trusted = m_positionKnown && !m_positionShared && m_handle != plat::kInvalidFile;
    // A reader made by DuplicateForReads notes every move, from the end too: the system's
    // position is not its own.
    std::uint64_t size = 0;
    if (m_readsAt && nOrigin == FromEnd && !plat::FileGetSize(m_handle, &size))
        return 0;
    if (trusted && (nOrigin == FromBegin || nOrigin == FromCurrent || m_readsAt)) {
        // A move to a known place is only noted (see m_systemBehind); one before the start
        // is refused, as the system refuses it, and leaves the position as it was.
        const std::int64_t base = nOrigin == FromBegin     ? 0
                                  : nOrigin == FromCurrent ? static_cast<std::int64_t>(m_position)
                                                           : static_cast<std::int64_t>(size);
        if (nOffset < 0 ? nOffset < -base : nOffset > INT64_MAX - base)
            return 0;
        const std::uint64_t to = static_cast<std::uint64_t>(base + nOffset);
        if (to != m_position) {
            m_position = to;
            m_systemBehind = true;
        }
        return m_position;
    }
    std::uint64_t p = 0;
    if (plat::FileSeek(m_handle, nOffset, nOrigin, &p)) {
        m_position = p;
        m_positionKnown = true;
        m_systemBehind = false;
        return p;
    }
    // A refused move leaves the system's position as it was: the followed one stays right
    // while the system is behind it, and is asked for again otherwise.
    if (!m_systemBehind)
        m_positionKnown = false;
    return 0;
}

std::uint64_t ERawFile::GetLargePosition() { return SeekLarge(0, FromCurrent); }

EWideString kitJoinPath(const EWideString& base, const char16_t* name)
{
    if (!name || !*name)
        return base;
    if (IsSep(name[0])) {
        // The base's drive prefix: up to and including a ':' that comes before any separator.
        EWideString out;
        const char16_t* b = base.GetString();
        for (std::uint32_t i = 0; b[i] && !IsSep(b[i]); ++i) {
            if (b[i] == u':') {
                out.Assign(b, i + 1);
                break;
            }
        }
        out.Append(name);
        return out;
    }
    for (const char16_t* p = name; *p && !IsSep(*p); ++p)
        if (*p == u':')
            return EWideString(name);
    EWideString out = base;
    if (!out.IsEmpty() && !IsSep(out[out.GetLength() - 1]))
        out.Append(u'\\');
    out.Append(name);
    return out;
}

QSLFileObject* ERawFile::OpenRelative(const char16_t* pwszName, std::uint32_t nMode)
{
    EWideString dir(m_fullPath.GetFileDirectory());
    EString path(kitJoinPath(dir, pwszName));
    ERawFile* f = new ERawFile;
    if (!f)
        return nullptr;
    if (f->Open(path.GetString(), nMode) != eslErrSuccess) {
        delete f;
        return nullptr;
    }
    return f;
}
