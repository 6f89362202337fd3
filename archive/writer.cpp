// QRISAArchiveWriter: lays out header, directories and entry records in one forward pass,
// backpatching lengths and offsets once each record is complete.
#include "archive/writer.h"

#include <cstring>

#include "archive/encodetypes.h"
#include "description/utf8.h"
#include "file/rawfile.h"
#include "kit/bytes.h"
#include "kit/memory.h"
#include "platform/codepage.h"

using namespace qmcformat;

QSL_IMPLEMENT_CLASS(QRISAArchiveWriter, QSLObject, "QRISAArchiveWriter")
QSL_IMPLEMENT_CLASS(QRISAArchiveWriter::ENode, QSLObject, "QRISAArchiveWriter::ENode")

namespace {
constexpr std::uint32_t kCopyBytes = 256 * 1024;


bool AppendBytes(EString& s, const void* p, std::uint32_t n) { return s.Append(static_cast<const char*>(p), n); }

EWideString JoinEntry(const EWideString& path, const EWideString& name)
{
    EWideString out(path);
    if (!out.IsEmpty())
        out.Append(u'\\');
    out.Append(name);
    return out;
}

bool IsDeltaNode(const QRISAArchiveWriter::ENode& node)
{
    return !node.m_bDirectory && node.m_pEncoder && node.m_pEncoder->GetEncodeType() == archive::kEncodeDelta;
}

// Names that would address something other than one entry of the directory when the
// archive is unpacked: empty, ".", "..", or holding a path separator or drive colon.
bool IsUsableName(const EWideString& name)
{
    if (name.IsEmpty() || name == u"." || name == u"..")
        return false;
    for (std::uint32_t i = 0; i < name.GetLength(); ++i) {
        char16_t c = name[i];
        if (c == u'\\' || c == u'/' || c == u':')
            return false;
    }
    return true;
}
}  // namespace

// One child while its directory is written.
struct QRISAArchiveWriter::Item : public QSLObject
{
    const ENode* node = nullptr;
    EString stored;
    EString held;  // the name as the reader holds it
    std::uint32_t attribute = 0;
    std::uint32_t extraBytes = 0;
    std::uint64_t slot = 0;  // offset of its fixed fields in the "DirEntry" body
};

// ---- ENode -----------------------------------------------------------------------------

QRISAArchiveWriter::ENode::ENode(const char16_t* pwszName, bool bDirectory) : m_name(pwszName), m_bDirectory(bDirectory)
{
}

QRISAArchiveWriter::ENode* QRISAArchiveWriter::ENode::AddDirectory(const char16_t* pwszName)
{
    ENode* n = new ENode(pwszName, true);
    if (!n || !m_children.Add(n)) {
        delete n;
        return nullptr;
    }
    return n;
}

QRISAArchiveWriter::ENode* QRISAArchiveWriter::ENode::AddFile(const char16_t* pwszName, const char* pszSourcePath)
{
    ENode* n = new ENode(pwszName, false);
    if (!n)
        return nullptr;
    n->m_sourcePath = pszSourcePath;
    if (!m_children.Add(n)) {
        delete n;
        return nullptr;
    }
    return n;
}

QRISAArchiveWriter::ENode* QRISAArchiveWriter::ENode::AddFile(const char16_t* pwszName, QSLFileObject* pSource)
{
    ENode* n = new ENode(pwszName, false);
    if (!n)
        return nullptr;
    n->m_pSource = pSource;
    if (!m_children.Add(n)) {
        delete n;
        return nullptr;
    }
    return n;
}

// ---- QRISAArchiveWriter ----------------------------------------------------------------

QRISAArchiveWriter::~QRISAArchiveWriter() { kit::Free(m_pBuffer); }

void QRISAArchiveWriter::SetError(const char16_t* pwszWhat, const EWideString& name)
{
    m_error = pwszWhat;
    m_error.Append(u": ");
    m_error.Append(name.IsEmpty() ? EWideString(u"(root)") : name);
}

void QRISAArchiveWriter::SetError(const char16_t* pwszWhat, const EWideString& first, const EWideString& second)
{
    SetError(pwszWhat, first);
    m_error.Append(u" and ");
    m_error.Append(second);
}

bool QRISAArchiveWriter::EncodeName(const EWideString& name, EString& stored, EString& held, std::uint32_t* pAttribute)
{
    bool lossy = false;
    int n = name.IsEmpty() ? 0 : plat::WideToAnsi(name.GetString(), int(name.GetLength()), nullptr, 0);
    stored = EString();
    if (n > 0) {
        char* p = stored.GetBuffer(std::uint32_t(n));
        if (!p)
            return false;
        plat::WideToAnsi(name.GetString(), int(name.GetLength()), p, n, &lossy);
        stored.SetLength(std::uint32_t(n));
    }
    // Best-fit mappings are lossy too: only a name that converts back unchanged stays narrow.
    if (!lossy && EWideString(stored) == name) {
        *pAttribute &= ~QRISAArchive::attrUTF8Name;
        held = stored;
        return true;
    }
    *pAttribute |= QRISAArchive::attrUTF8Name;
    stored = EncodeUtf8Text(name);
    EWideString wide;
    DecodeUtf8Lenient(stored.GetString(), stored.GetLength(), wide);
    held = EString(wide);
    return true;
}

bool QRISAArchiveWriter::WriteAll(QSLFileObject& out, const void* p, std::uint32_t n, const EWideString& path)
{
    if (n && out.Write(p, n) != n) {
        SetError(u"cannot write the archive while storing", path);
        return false;
    }
    return true;
}

bool QRISAArchiveWriter::WriteAt(QSLFileObject& out, std::uint64_t nPos, const void* p, std::uint32_t n)
{
    if (out.SeekLarge(static_cast<std::int64_t>(nPos), FromBegin) != nPos || out.Write(p, n) != n) {
        m_error = u"cannot update the archive";
        return false;
    }
    return true;
}

QSLStatus QRISAArchiveWriter::Write(QSLFileObject& out, const ENode& root)
{
    m_error = EWideString();
    if (!root.m_bDirectory) {
        m_error = u"the root of an archive must be a directory";
        return eslErrGeneral;
    }
    if (!m_pBuffer && !(m_pBuffer = static_cast<std::uint8_t*>(kit::Allocate(kCopyBytes)))) {
        m_error = u"out of memory";
        return eslErrGeneral;
    }
    std::uint64_t start = out.GetLargePosition();
    std::uint8_t header[kHeaderBytes] = {};
    std::memcpy(header + kHeaderSignature, kSignature, sizeof kSignature);
    kit::StoreLE32(header + kHeaderFileId, kArchiveFileId);
    static_assert(sizeof kArchiveDescription <= kHeaderDescriptionBytes, "description fits its field");
    std::memcpy(header + kHeaderDescription, kArchiveDescription, sizeof kArchiveDescription - 1);
    EWideString rootPath;
    if (!WriteAll(out, header, sizeof header, rootPath))
        return eslErrGeneral;
    if (WriteDirectory(out, root, start + kHeaderBytes, rootPath) != eslErrSuccess)
        return eslErrGeneral;
    std::uint64_t end = out.GetLargePosition();
    std::uint8_t length[8];
    kit::StoreLE64(length, end - start - kHeaderBytes);
    if (!WriteAt(out, start + kHeaderRootLength, length, 8) || out.SeekLarge(static_cast<std::int64_t>(end), FromBegin) != end) {
        m_error = u"cannot update the archive";
        return eslErrGeneral;
    }
    out.SetEndOfFile();  // objects that cannot truncate keep their tail
    return eslErrSuccess;
}

QSLStatus QRISAArchiveWriter::SortChildren(const ENode& dir, const EWideString& path,
                                           ETagSortArray<QRISAArchive::EFileName, Item>& items)
{
    // Children in the reader's name order; two names it could not tell apart are refused.
    for (std::uint32_t i = 0; i < dir.GetChildCount(); ++i) {
        const ENode* child = dir.GetChild(i);
        if (!IsUsableName(child->m_name)) {
            SetError(u"unusable entry name", JoinEntry(path, child->m_name));
            return eslErrGeneral;
        }
        Item* item = new Item;
        if (!item) {
            m_error = u"out of memory";
            return eslErrGeneral;
        }
        item->node = child;
        item->attribute = child->m_dwAttribute & ~QRISAArchive::attrDirectory;
        if (child->m_bDirectory)
            item->attribute |= QRISAArchive::attrDirectory;
        item->extraBytes = (!child->m_bDirectory && child->m_pEncoder) ? child->m_pEncoder->GetExtraInfoBytes() : 0;
        if (!EncodeName(child->m_name, item->stored, item->held, &item->attribute)) {
            delete item;
            m_error = u"out of memory";
            return eslErrGeneral;
        }
        QRISAArchive::EFileName tag(item->held);
        bool found = false;
        std::uint32_t at = items.SearchIndex(tag, &found);
        // One name may be held several times by delta entries of one file (each applying to
        // another installed version) beside at most one other entry, its whole content.
        if (found && !child->m_bDirectory) {
            bool otherWhole = false, directory = false;
            for (std::uint32_t k = at; k < items.GetSize() && items.GetTagAt(k).CompareTag(tag) == 0; ++k) {
                const ENode* n = items.GetValueAt(k)->node;
                directory = directory || n->m_bDirectory;
                otherWhole = otherWhole || (!n->m_bDirectory && !IsDeltaNode(*n));
            }
            if (!directory && (IsDeltaNode(*child) || !otherWhole))
                found = false;
        }
        if (found) {
            SetError(u"two names in one directory that the archive cannot tell apart",
                     JoinEntry(path, items.GetValueAt(at)->node->m_name), JoinEntry(path, child->m_name));
            delete item;
            return eslErrGeneral;
        }
        if (!items.Add(tag, item)) {
            m_error = u"out of memory";
            return eslErrGeneral;
        }
    }
    return eslErrSuccess;
}

QSLStatus QRISAArchiveWriter::VisitFiles(const ENode& root, FileVisitor visit, void* context)
{
    m_error = EWideString();
    if (!root.m_bDirectory) {
        m_error = u"the root of an archive must be a directory";
        return eslErrGeneral;
    }
    return VisitDirectory(root, EWideString(), EString(), visit, context);
}

QSLStatus QRISAArchiveWriter::VisitDirectory(const ENode& dir, const EWideString& path, const EString& held,
                                             FileVisitor visit, void* context)
{
    ETagSortArray<QRISAArchive::EFileName, Item> items;
    if (SortChildren(dir, path, items) != eslErrSuccess)
        return eslErrGeneral;
    for (std::uint32_t i = 0; i < items.GetSize(); ++i) {
        const Item* item = items.GetValueAt(i);
        EString childHeld(held);
        if (!childHeld.IsEmpty())
            childHeld.Append('\\');
        childHeld.Append(item->held);
        const EWideString childPath = JoinEntry(path, item->node->m_name);
        if (item->node->m_bDirectory) {
            if (VisitDirectory(*item->node, childPath, childHeld, visit, context) != eslErrSuccess)
                return eslErrGeneral;
        } else if (!visit(*item->node, childHeld, context)) {
            if (m_error.IsEmpty())
                SetError(u"stopped at", childPath);
            return eslErrGeneral;
        }
    }
    return eslErrSuccess;
}

QSLStatus QRISAArchiveWriter::WriteDirectory(QSLFileObject& out, const ENode& dir, std::uint64_t nBodyStart,
                                             const EWideString& path)
{
    ETagSortArray<QRISAArchive::EFileName, Item> items;
    if (SortChildren(dir, path, items) != eslErrSuccess)
        return eslErrGeneral;

    // The "DirEntry" record, complete but for the sizes and offsets patched in below.
    const std::uint32_t count = items.GetSize();
    EString body;
    std::uint8_t word[8];
    kit::StoreLE32(word, count);
    bool built = AppendBytes(body, word, kEntryCountBytes);
    for (std::uint32_t i = 0; i < count; ++i) {
        Item* item = items.GetValueAt(i);
        const ENode* node = item->node;
        std::uint8_t fixed[kEntryFixedBytes] = {};
        kit::StoreLE32(fixed + kEntryAttribute, item->attribute);
        kit::StoreLE32(fixed + kEntryEncodeType,
                       (!node->m_bDirectory && node->m_pEncoder) ? node->m_pEncoder->GetEncodeType() : 0);
        StoreEntryTime(fixed + kEntryTime, node->m_time);
        kit::StoreLE32(fixed + kEntryExtraBytes, item->extraBytes);
        item->slot = body.GetLength();
        built = built && AppendBytes(body, fixed, sizeof fixed);
        for (std::uint32_t k = 0; built && k < item->extraBytes; ++k)
            built = body.Append('\0');
        kit::StoreLE32(word, item->stored.GetLength() + 1);
        built = built && AppendBytes(body, word, kEntryNameLengthBytes) &&
                AppendBytes(body, item->stored.GetString(), item->stored.GetLength() + 1);
    }
    if (!built) {
        m_error = u"out of memory";
        return eslErrGeneral;
    }
    std::uint8_t head[kRecordHeaderBytes];
    std::memcpy(head + kRecordTag, kDirEntryTag, kTagBytes);
    kit::StoreLE64(head + kRecordLength, body.GetLength());
    if (!WriteAll(out, head, sizeof head, path) || !WriteAll(out, body.GetString(), body.GetLength(), path))
        return eslErrGeneral;
    const std::uint64_t slotBase = nBodyStart + kRecordHeaderBytes;

    // One "filedata" record per entry, in the listed order.
    std::uint8_t extraStack[64];
    for (std::uint32_t i = 0; i < count; ++i) {
        Item* item = items.GetValueAt(i);
        const ENode* node = item->node;
        EWideString childPath = JoinEntry(path, node->m_name);
        std::uint64_t at = out.GetLargePosition();
        std::uint8_t rec[kRecordHeaderBytes] = {};
        std::memcpy(rec + kRecordTag, kFileDataTag, kTagBytes);
        if (!WriteAll(out, rec, sizeof rec, childPath))
            return eslErrGeneral;
        std::uint64_t content = 0;
        std::uint8_t* extra = nullptr;
        if (item->extraBytes) {
            extra = item->extraBytes <= sizeof extraStack
                        ? extraStack
                        : static_cast<std::uint8_t*>(kit::Allocate(item->extraBytes, QSL_HEAP_ZERO_INIT));
            if (!extra) {
                m_error = u"out of memory";
                return eslErrGeneral;
            }
            std::memset(extra, 0, item->extraBytes);
        }
        QSLStatus st = node->m_bDirectory ? WriteDirectory(out, *node, at + kRecordHeaderBytes, childPath)
                                          : WriteContent(out, *node, childPath, &content, extra);
        std::uint64_t end = out.GetLargePosition();
        bool ok = st == eslErrSuccess && end >= at + kRecordHeaderBytes;
        if (ok) {
            std::uint8_t v[8];
            kit::StoreLE64(v, end - at - kRecordHeaderBytes);
            ok = WriteAt(out, at + kRecordLength, v, 8);
            kit::StoreLE64(v, content);
            ok = ok && WriteAt(out, slotBase + item->slot + kEntryContentBytes, v, 8);
            kit::StoreLE64(v, at - nBodyStart);
            ok = ok && WriteAt(out, slotBase + item->slot + kEntryOffset, v, 8);
            if (ok && !node->m_bDirectory && node->m_pEncoder) {
                kit::StoreLE32(v, node->m_pEncoder->GetStoredEncodeType());
                ok = WriteAt(out, slotBase + item->slot + kEntryEncodeType, v, 4);
            }
            if (ok && extra)
                ok = WriteAt(out, slotBase + item->slot + kEntryFixedBytes, extra, item->extraBytes);
            ok = ok && out.SeekLarge(static_cast<std::int64_t>(end), FromBegin) == end;
        }
        if (extra && extra != extraStack)
            kit::Free(extra);
        if (!ok) {
            if (m_error.IsEmpty())
                SetError(u"cannot write the archive while storing", childPath);
            return eslErrGeneral;
        }
    }
    return eslErrSuccess;
}

QSLFileObject* QRISAArchiveWriter::OpenSource(const ENode& node, bool* pOwned)
{
    *pOwned = false;
    if (node.m_pSource)
        return node.m_pSource;
    if (node.m_sourcePath.IsEmpty())
        return nullptr;
    ERawFile* f = new ERawFile;
    if (!f)
        return nullptr;
    if (f->Open(node.m_sourcePath.GetString(), modeRead | shareRead) != eslErrSuccess) {
        delete f;
        return nullptr;
    }
    *pOwned = true;
    return f;
}

QSLStatus QRISAArchiveWriter::WriteContent(QSLFileObject& out, const ENode& node, const EWideString& path,
                                           std::uint64_t* pnContent, std::uint8_t* ptrExtra)
{
    bool owned = false;
    QSLFileObject* src = OpenSource(node, &owned);
    if (!src) {
        if (m_error.IsEmpty())
            SetError(u"cannot open the content of", path);
        return eslErrGeneral;
    }
    QSLStatus st = eslErrSuccess;
    if (node.m_pEncoder) {
        st = node.m_pEncoder->Encode(*src, out, pnContent, ptrExtra);
        if (st != eslErrSuccess && m_error.IsEmpty())
            SetError(u"cannot encode", path);
    } else {
        std::uint64_t expected = src->GetLargeLength();
        std::uint64_t total = 0;
        if (src->SeekLarge(0, FromBegin) != 0) {
            SetError(u"cannot read", path);
            st = eslErrGeneral;
        }
        while (st == eslErrSuccess) {
            std::uint32_t n = src->Read(m_pBuffer, kCopyBytes);
            if (n == 0)
                break;
            if (!WriteAll(out, m_pBuffer, n, path))
                st = eslErrGeneral;
            total += n;
        }
        if (st == eslErrSuccess && total < expected) {
            SetError(u"cannot read the whole content of", path);
            st = eslErrGeneral;
        }
        *pnContent = total;
    }
    if (owned)
        delete src;
    return st;
}

QRISAArchive::ENTRY_TIME EntryTimeFromUnix(std::int64_t nSeconds)
{
    std::int64_t days = nSeconds / 86400, secs = nSeconds % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    QRISAArchive::ENTRY_TIME t = {};
    t.nHour = std::uint8_t(secs / 3600);
    t.nMinute = std::uint8_t(secs / 60 % 60);
    t.nSecond = std::uint8_t(secs % 60);
    std::int64_t w = (days + 4) % 7;  // 1970-01-01 was a Thursday
    t.nWeek = std::uint8_t(w < 0 ? w + 7 : w);
    // Civil date from a day count (proleptic Gregorian calendar).
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        ++y;
    t.nDay = std::uint8_t(d);
    t.nMonth = std::uint8_t(m);
    t.nYear = std::uint16_t(y < 0 ? 0 : y > 0xFFFF ? 0xFFFF : y);
    return t;
}
