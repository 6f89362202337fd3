// PatchPayload: the tree difference, the encoding of each carried file on a pool of threads
// into a spill file, and the archive written from it in the writer's one forward pass.
#include "tools/lumipatch/payload.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <unordered_map>

#include "app/entryname.h"
#include "app/texts.h"
#include "archive/delta_entry.h"
#include "archive/encodetypes.h"
#include "archive/writer.h"
#include "file/rawfile.h"
#include "platform/file.h"
#include "platform/hostfs.h"
#include "platform/sha256.h"
#include "platform/sync.h"
#include "platform/vmem.h"
#include "tools/lumipatch/archive_open.h"
#include "tools/lumipatch/command.h"
#include "tools/lumipatch/packtree.h"
#include "tools/lumipatch/progress.h"

namespace lumi {
namespace {

constexpr std::uint32_t kPieceBytes = 1u << 20;
using Node = QRISAArchiveWriter::ENode;

// A read-only host file that counts how far it was read (for progress) and keeps the SHA-256
// of its last whole pass read in order from the first byte.
class SourceFile : public QSLFileObject
{
public:
    SourceFile(plat::host::Handle h, std::atomic<std::uint64_t>* read, const std::atomic<int>* cancel)
        : m_h(h), m_read(read), m_cancel(cancel)
    {
        m_openMode = modeRead;
        Restart();
    }
    ~SourceFile() override { plat::host::Close(m_h); }
    QSLFileObject* Duplicate() override { return nullptr; }
    std::uint32_t Read(void* p, std::uint32_t n) override
    {
        std::uint32_t done = 0;
        if ((m_cancel && m_cancel->load()) || !plat::host::Read(m_h, p, n, &done))
            done = 0;
        if (m_hash && m_pos == m_hashed) {
            m_hash->Update(p, done);
            m_hashed += done;
        }
        m_pos += done;
        if (m_pos > m_furthest) {
            if (m_read)
                m_read->fetch_add(m_pos - m_furthest);
            m_furthest = m_pos;
        }
        return done;
    }
    std::uint32_t Write(const void*, std::uint32_t) override { return 0; }
    std::uint32_t GetLength() override { return std::uint32_t(GetLargeLength()); }
    std::uint32_t Seek(std::int32_t off, std::uint32_t origin) override
    {
        return std::uint32_t(SeekLarge(off, origin));
    }
    std::uint32_t GetPosition() override { return std::uint32_t(m_pos); }
    std::uint64_t GetLargeLength() override
    {
        std::uint64_t size = 0;
        return plat::host::GetSize(m_h, &size) ? size : 0;
    }
    std::uint64_t SeekLarge(std::int64_t off, std::uint32_t origin) override
    {
        const std::uint32_t how = origin == FromCurrent ? plat::kSeekCurrent
                                  : origin == FromEnd   ? plat::kSeekEnd
                                                        : plat::kSeekBegin;
        std::uint64_t pos = 0;
        if (!plat::host::Seek(m_h, off, how, &pos))
            return 0;
        m_pos = pos;
        if (pos == 0)
            Restart();
        return pos;
    }
    std::uint64_t GetLargePosition() override { return m_pos; }

    // The digest of a pass that read the whole file in order; false when none did.
    bool Digest(manifest::Digest* d) { return m_hash && m_hashed == GetLargeLength() && m_hash->Finish(d->data()); }
    // Reads the rest of the file in order from the start, for its digest.
    bool HashWhole(manifest::Digest* d)
    {
        if (SeekLarge(0, FromBegin) != 0)
            return false;
        std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[kPieceBytes]);
        if (!buf)
            return false;
        while (Read(buf.get(), kPieceBytes) > 0) {
        }
        return Digest(d);
    }

private:
    void Restart()
    {
        m_hash.reset(new (std::nothrow) plat::Sha256);
        m_hashed = 0;
    }

    plat::host::Handle m_h;
    std::atomic<std::uint64_t>* m_read;
    const std::atomic<int>* m_cancel;
    std::uint64_t m_pos = 0;
    std::uint64_t m_furthest = 0;
    std::unique_ptr<plat::Sha256> m_hash;
    std::uint64_t m_hashed = 0;
};

// Where the stored bytes of entries wait between the encoding threads and the writer.
struct Extent
{
    std::uint64_t at;
    std::uint32_t n;
};

class Spill
{
public:
    ~Spill()
    {
        if (m_open) {
            m_file.Close();
            plat::FileRemove(m_narrow.c_str());
        }
    }
    bool Open(const std::string& path)
    {
        if (!KitPath(path, m_narrow) ||
            m_file.Open(m_narrow.c_str(), modeCreate | modeRead | modeWrite) != eslErrSuccess)
            return false;
        m_open = true;
        return true;
    }
    bool Append(const void* p, std::uint32_t n, std::uint64_t* at)
    {
        plat::Guard g(m_lock);
        *at = m_end;
        if (m_file.SeekLarge(static_cast<std::int64_t>(m_end), FromBegin) != m_end || m_file.Write(p, n) != n)
            return false;
        m_end += n;
        return true;
    }
    // Only once every thread is done.
    bool ReadAt(std::uint64_t at, void* p, std::uint32_t n)
    {
        return m_file.SeekLarge(static_cast<std::int64_t>(at), FromBegin) == at && m_file.Read(p, n) == n;
    }

private:
    ERawFile m_file;
    std::string m_narrow;
    bool m_open = false;
    plat::CriticalSection m_lock;
    std::uint64_t m_end = 0;
};

// One entry's stored bytes on their way into the spill, in pieces; a seek back to the start
// drops what was written (an encoder storing another form over its first try).
class SpillOut : public QSLFileObject
{
public:
    explicit SpillOut(Spill& spill) : m_spill(spill) { m_openMode = modeWrite; }
    QSLFileObject* Duplicate() override { return nullptr; }
    std::uint32_t Read(void*, std::uint32_t) override { return 0; }
    std::uint32_t Write(const void* p, std::uint32_t n) override
    {
        if (m_failed)
            return 0;
        const std::uint8_t* b = static_cast<const std::uint8_t*>(p);
        for (std::uint32_t left = n; left > 0;) {
            if (m_buffer.size() == kPieceBytes && !Flush())
                return 0;
            const std::uint32_t k = std::min<std::uint32_t>(left, kPieceBytes - std::uint32_t(m_buffer.size()));
            m_buffer.insert(m_buffer.end(), b, b + k);
            b += k;
            left -= k;
        }
        m_written += n;
        return n;
    }
    std::uint32_t GetLength() override { return std::uint32_t(m_written); }
    std::uint32_t Seek(std::int32_t off, std::uint32_t origin) override
    {
        return std::uint32_t(SeekLarge(off, origin));
    }
    std::uint32_t GetPosition() override { return std::uint32_t(m_written); }
    std::uint64_t GetLargeLength() override { return m_written; }
    std::uint64_t SeekLarge(std::int64_t off, std::uint32_t origin) override
    {
        const std::uint64_t to = origin == FromBegin ? std::uint64_t(off) : m_written + std::uint64_t(off);
        if (to == 0) {
            m_buffer.clear();
            m_extents.clear();
            m_written = 0;
        } else if (to != m_written) {
            m_failed = true;  // the encoders seek only to the start and to the end
        }
        return m_written;
    }
    std::uint64_t GetLargePosition() override { return m_written; }
    QSLStatus SetEndOfFile() override { return eslErrSuccess; }

    bool Flush()
    {
        if (m_failed)
            return false;
        if (m_buffer.empty())
            return true;
        Extent e{0, std::uint32_t(m_buffer.size())};
        if (!m_spill.Append(m_buffer.data(), e.n, &e.at)) {
            m_failed = true;
            return false;
        }
        m_extents.push_back(e);
        m_buffer.clear();
        return true;
    }
    std::vector<Extent> TakeExtents() { return std::move(m_extents); }
    bool Failed() const { return m_failed; }

private:
    Spill& m_spill;
    std::vector<std::uint8_t> m_buffer;
    std::vector<Extent> m_extents;
    std::uint64_t m_written = 0;
    bool m_failed = false;
};

// One stored form of an entry: its encode type, extra information and where its bytes wait
// (none for a content stored as it is, which the writer copies from the file itself).
struct Form
{
    bool made = false;
    std::uint32_t type = archive::kEncodeRaw;
    std::uint64_t content = 0;
    std::uint64_t stored = 0;
    std::vector<Extent> extents;
    std::vector<std::uint8_t> extra;
    std::string error;  // why it could not be made (each form is made by one thread)
};

// A file of an earlier tree, or a directory.
struct BaseEntry
{
    std::string host;
    std::string path;  // narrow, '\' between names
    std::uint64_t size = 0;
    bool directory = false;
};

struct BaseTree
{
    std::string root;
    std::unordered_map<std::u16string, BaseEntry> entries;  // by folded path
    std::vector<std::u16string> order;                      // file keys in walk order
};

// A file of the new tree and what becomes of it.
struct Item
{
    Node* node = nullptr;
    std::string host;
    std::string path;
    std::u16string key;
    std::uint64_t size = 0;
    bool carried = true;
    bool keepWhole = true;
    Form whole;
    std::vector<Form> deltas;     // one per base
    std::vector<bool> deltaFrom;  // the bases a delta is made against
    manifest::Digest digest{};
    std::string error;
};

bool SameContent(const std::string& a, const std::string& b, std::uint64_t n, bool* same)
{
    const plat::host::Handle ha = plat::host::OpenRead(a);
    if (ha == plat::host::kInvalid)
        return false;
    const plat::host::Handle hb = plat::host::OpenRead(b);
    if (hb == plat::host::kInvalid) {
        plat::host::Close(ha);
        return false;
    }
    std::unique_ptr<std::uint8_t[]> x(new (std::nothrow) std::uint8_t[kPieceBytes]);
    std::unique_ptr<std::uint8_t[]> y(new (std::nothrow) std::uint8_t[kPieceBytes]);
    bool ok = x && y;
    *same = true;
    for (std::uint64_t done = 0; ok && *same && done < n;) {
        const std::uint32_t want = std::uint32_t(std::min<std::uint64_t>(n - done, kPieceBytes));
        std::uint32_t ga = 0, gb = 0;
        ok = plat::host::Read(ha, x.get(), want, &ga) && plat::host::Read(hb, y.get(), want, &gb) && ga == want &&
             gb == want;
        *same = ok && std::memcmp(x.get(), y.get(), want) == 0;
        done += want;
    }
    plat::host::Close(ha);
    plat::host::Close(hb);
    return ok;
}

std::string HostChild(const std::string& dir, const std::string& name)
{
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::u16string KeyJoin(const std::u16string& dir, const char* narrowName)
{
    std::u16string k = dir;
    if (!k.empty())
        k += u'\\';
    return k + app::EntryNameKey(narrowName);
}

// Gathers an earlier tree: every file and directory by its folded path.
bool GatherBase(const std::string& dir, const std::u16string& key, const std::string& path, BaseTree& tree,
                std::string* error)
{
    std::vector<std::string> names;
    if (!plat::host::ListDirectory(dir, &names)) {
        *error = dir + ": " + plat::host::LastErrorText();
        return false;
    }
    for (const std::string& name : names) {
        const std::string host = HostChild(dir, name);
        std::string narrow;
        if (const char* why = app::EntryNameFromHost(name, &narrow)) {
            *error = host + ": the name " + why + "; a patch cannot name it";
            return false;
        }
        if (app::EntryNameKey(narrow.c_str()) == app::EntryNameKey(app::kInstallLogName))
            continue;  // the install log is the patch's own to keep
        plat::host::Info st;
        if (!plat::host::GetInfo(host, &st)) {
            *error = host + ": " + plat::host::LastErrorText();
            return false;
        }
        BaseEntry e;
        e.host = host;
        e.path = path.empty() ? narrow : path + "\\" + narrow;
        e.size = st.size;
        const std::u16string k = KeyJoin(key, narrow.c_str());
        if (st.kind == plat::host::Kind::Directory) {
            if (st.link) {
                *error = host + ": symbolic link to a directory";
                return false;
            }
            e.directory = true;
            tree.entries.emplace(k, e);
            if (!GatherBase(host, k, e.path, tree, error))
                return false;
        } else if (st.kind == plat::host::Kind::File) {
            if (tree.entries.emplace(k, e).second)
                tree.order.push_back(k);
        } else {
            *error = host + ": not a regular file or directory";
            return false;
        }
    }
    return true;
}

}  // namespace

struct PatchPayload::State
{
    PayloadOptions options;
    HostTree tree;  // the new tree as gathered
    std::vector<BaseTree> bases;
    std::vector<Item> items;                     // the new tree's files
    std::vector<std::u16string> newDirectories;  // folded paths of the new tree's directories
    std::vector<std::string> removals;
    Spill spill;
    bool spillOpen = false;
    // The archive's tree: what is carried.
    std::unique_ptr<Node> out;
    std::vector<std::unique_ptr<QRISAEntryEncoder>> encoders;
    std::map<const Node*, std::size_t> itemOfNode;  // nodes of `out` -> items
    std::vector<std::size_t> order;                 // items in the archive's order

    // The pool.
    plat::CriticalSection lock;
    // One job: an item's comparison with the bases, its whole form, or its delta against one
    // base (each writes only its own part of the item).
    struct Job
    {
        std::size_t item;
        int part;  // kCompare, kWhole, or the base's index
        std::uint64_t need;
    };
    static constexpr int kCompare = -2;
    static constexpr int kWhole = -1;
    std::vector<Job> jobs;
    std::vector<std::size_t> schedule;  // the jobs in the order they start
    std::size_t next = 0;               // the next of schedule to start
    std::uint64_t inUse = 0;            // memory the running jobs may take
    std::atomic<std::uint64_t> read{0};
    std::atomic<std::size_t> finished{0};
    plat::Semaphore tick;  // posted as work gets done
    plat::Semaphore room;  // posted as memory is given back
    unsigned waiting = 0;  // threads waiting for memory

    void Collect(Node& node, const std::u16string& key, const std::string& path);
    void Compare(Item& item);
    void MakeWhole(Item& item);
    void MakeDelta(Item& item, std::size_t b);
    void Decide(Item& item);
    void Work();
    bool RunJobs(unsigned threads, Progress* progress);
    bool Carries(const Node& dir, const std::u16string& key) const;
    bool Prune(const Node& from, Node& to, const std::u16string& key);
};

namespace {

// A base's file for a key, or null.
const BaseEntry* BaseFile(const BaseTree& b, const std::u16string& key)
{
    const auto it = b.entries.find(key);
    return it == b.entries.end() || it->second.directory ? nullptr : &it->second;
}

}  // namespace

void PatchPayload::State::Collect(Node& node, const std::u16string& key, const std::string& path)
{
    for (std::uint32_t i = 0; i < node.GetChildCount(); ++i) {
        Node* child = node.GetChild(i);
        EString stored, held;
        std::uint32_t attribute = 0;
        QRISAArchiveWriter::EncodeName(child->m_name, stored, held, &attribute);
        const std::u16string k = KeyJoin(key, held.GetString());
        const std::string p = path.empty() ? std::string(held.GetString()) : path + "\\" + held.GetString();
        if (child->m_bDirectory) {
            newDirectories.push_back(k);
            Collect(*child, k, p);
            continue;
        }
        Item item;
        item.node = child;
        item.host = child->m_sourcePath.GetString();
        item.path = p;
        item.key = k;
        plat::host::Info st;
        if (plat::host::GetInfo(item.host, &st))
            item.size = st.size;
        items.push_back(std::move(item));
    }
}

PatchPayload::PatchPayload() : m_state(new State) {}

PatchPayload::~PatchPayload() = default;

bool PatchPayload::Gather(const std::string& dir, const PayloadOptions& options, const std::string& skipPath,
                          std::string* error)
{
    State& s = *m_state;
    s.options = options;
    if (!s.tree.Gather(dir, skipPath, error))
        return false;
    for (const std::string& base : options.bases) {
        plat::host::Info st;
        if (!plat::host::GetInfo(base, &st) || st.kind != plat::host::Kind::Directory) {
            *error = base + ": not a directory";
            return false;
        }
        BaseTree b;
        b.root = base;
        if (!GatherBase(base, std::u16string(), std::string(), b, error))
            return false;
        s.bases.push_back(std::move(b));
    }
    s.Collect(*s.tree.RootNode(), std::u16string(), std::string());
    // Removals: a file of an earlier tree that the new one holds no file for.
    std::unordered_map<std::u16string, bool> newFiles, removed;
    for (const Item& item : s.items)
        newFiles.emplace(item.key, true);
    for (const BaseTree& b : s.bases)
        for (const std::u16string& k : b.order)
            if (!newFiles.count(k) && removed.emplace(k, true).second) {
                s.removals.push_back(b.entries.at(k).path);
                m_choices.push_back({b.entries.at(k).path, "removed"});
            }
    return true;
}

namespace {

// The delta coder's options for a base and a new file: the largest segments and the widest
// indexed base that fit the memory budget, then as many of its threads as still fit. They
// depend on the sizes alone, so that the delta is the same whatever runs beside it.
codec::DeltaEncodeOptions DeltaOptions(std::uint64_t baseSize, std::uint64_t n, std::uint64_t budget)
{
    codec::DeltaEncodeOptions o;
    o.threads = 1;
    static const std::uint64_t kSegments[] = {64u << 20, 32u << 20, 16u << 20, 8u << 20, 4u << 20, 1u << 20};
    static const std::uint64_t kIndexed[] = {512u << 20, 256u << 20, 128u << 20, 64u << 20, 32u << 20,
                                             16u << 20,  8u << 20,   4u << 20,   1u << 20};
    bool fits = false;
    for (std::uint64_t indexed : kIndexed) {
        for (std::uint64_t seg : kSegments) {
            o.indexedBaseBytes = indexed;
            o.segmentBytes = seg;
            if (codec::DeltaEncoderMemory(baseSize, n, o) <= budget) {
                fits = true;
                break;
            }
        }
        if (fits)
            break;
    }
    for (unsigned t = 2; fits && t <= 4; ++t) {
        codec::DeltaEncodeOptions more = o;
        more.threads = t;
        if (codec::DeltaEncoderMemory(baseSize, n, more) > budget)
            break;
        o = more;
    }
    return o;
}

codec::DeltaEncodeOptions DeltaOptions(const BaseEntry& base, std::uint64_t n, std::uint64_t budget)
{
    return DeltaOptions(base.size, n, budget);
}

// What a delta may take: the budget but for a streamed whole form, so that the whole form and
// the delta of a large file can be made side by side.
std::uint64_t DeltaBudget(const PayloadOptions& o) { return o.budget - (16u << 20); }

}  // namespace

void PatchPayload::State::Compare(Item& item)
{
    // Unchanged in every earlier tree: not carried.
    bool everywhere = true;
    for (std::size_t b = 0; b < bases.size() && everywhere; ++b) {
        const BaseEntry* e = BaseFile(bases[b], item.key);
        bool same = false;
        if (!e || e->size != item.size)
            everywhere = false;
        else if (!SameContent(item.host, e->host, item.size, &same)) {
            item.error = item.host + ": cannot be compared with " + e->host;
            return;
        } else
            everywhere = same;
    }
    item.carried = !everywhere;
    read.fetch_add(item.size);
}

void PatchPayload::State::MakeWhole(Item& item)
{
    const plat::host::Handle h = plat::host::OpenRead(item.host);
    if (h == plat::host::kInvalid) {
        item.error = item.host + ": " + plat::host::LastErrorText();
        return;
    }
    SourceFile src(h, &read, options.cancel);
    Form& w = item.whole;
    w.made = true;
    w.content = src.GetLargeLength();  // what it is now (the size gathered may be older)
    if (options.store) {
        w.type = archive::kEncodeRaw;
    } else if (options.encode) {
        std::unique_ptr<QRISAEntryEncoder> enc(options.encode->NewEncoder(options.password, options.fallback));
        SpillOut out(spill);
        std::uint64_t content = 0;
        std::vector<std::uint8_t> extra(enc ? enc->GetExtraInfoBytes() + 1 : 1);
        if (!enc || enc->Encode(src, out, &content, extra.data()) != eslErrSuccess || !out.Flush()) {
            item.error = item.host + ": cannot be encoded as " + options.encode->name +
                         (out.Failed() ? " (the spill file cannot be written)" : "");
            return;
        }
        extra.pop_back();
        w.type = enc->GetStoredEncodeType();
        w.content = content;
        w.stored = out.GetLargeLength();
        w.extents = out.TakeExtents();
        w.extra = std::move(extra);
    } else {
        QRISASmallestEntryEncoder enc(options.budget);
        enc.SetDeferRaw(true);
        SpillOut out(spill);
        std::uint64_t content = 0;
        std::uint8_t none[1];
        if (enc.Encode(src, out, &content, none) != eslErrSuccess || !out.Flush()) {
            item.error = item.host + ": cannot be encoded" +
                         (out.Failed() ? " (the spill file cannot be written)" : "");
            return;
        }
        w.type = enc.GetStoredEncodeType();
        w.content = content;
        w.stored = enc.StoredRaw() ? 0 : out.GetLargeLength();
        w.extents = out.TakeExtents();
    }
    if (!src.Digest(&item.digest) && !src.HashWhole(&item.digest)) {
        item.error = item.host + ": cannot be read whole";
        return;
    }
}

void PatchPayload::State::MakeDelta(Item& item, std::size_t b)
{
    Form& d = item.deltas[b];
    const BaseEntry* e = BaseFile(bases[b], item.key);
    std::string narrow;
    const plat::host::Handle h = plat::host::OpenRead(item.host);
    if (h == plat::host::kInvalid) {
        d.error = item.host + ": " + plat::host::LastErrorText();
        return;
    }
    SourceFile src(h, &read, options.cancel);
    const std::uint64_t n = src.GetLargeLength();
    std::unique_ptr<QRISAEntryEncoder> enc(
        e && KitPath(e->host, narrow)
            ? archive::NewDeltaEncoder(narrow.c_str(), DeltaOptions(*e, n, DeltaBudget(options)))
            : nullptr);
    SpillOut out(spill);
    d.extra.assign(enc ? enc->GetExtraInfoBytes() : 0, 0);
    std::uint64_t content = 0;
    if (!enc || d.extra.empty() || enc->Encode(src, out, &content, d.extra.data()) != eslErrSuccess || !out.Flush() ||
        content != n) {
        d.error = item.host + ": its delta against " + (e ? e->host : std::string("?")) + " cannot be made" +
                  (out.Failed() ? " (the spill file cannot be written)" : "");
        return;
    }
    d.made = true;
    d.type = archive::kEncodeDelta;
    d.content = content;
    d.stored = out.GetLargeLength();
    d.extents = out.TakeExtents();
}

void PatchPayload::State::Decide(Item& item)
{
    // The deltas kept: each smaller than the whole file and applying to a version no delta
    // kept before applies to; the whole file too where a version is left without one.
    const Form& w = item.whole;
    const std::uint64_t wholeBytes = w.type == archive::kEncodeRaw && w.extents.empty() ? item.size : w.stored;
    bool everyBase = !bases.empty();
    for (std::size_t b = 0; b < bases.size(); ++b) {
        Form& d = item.deltas[b];
        if (!item.deltaFrom[b] || !d.made || d.content != item.size) {
            d.made = false;
            everyBase = false;
            continue;
        }
        bool seen = false;
        for (std::size_t k = 0; k < b; ++k)
            seen = seen || (item.deltas[k].made && item.deltas[k].extra == d.extra);
        if (seen) {
            d.made = false;  // an earlier version with the same file
            continue;
        }
        if (d.stored >= wholeBytes) {
            d.made = false;
            everyBase = false;
        }
    }
    item.keepWhole = options.whole || !everyBase;
}

namespace {

// The most memory encoding a file of n bytes takes.
std::uint64_t JobMemory(const PayloadOptions& o, std::uint64_t n)
{
    constexpr std::uint64_t kCopied = 4u << 20;     // buffers of reading, comparing and hashing
    constexpr std::uint64_t kStreamed = 16u << 20;  // a streamed coder besides
    if (o.store)
        return kCopied;
    if (!o.encode)
        return archive::SmallestFormMemory(n, o.budget);
    // The KLZ kinds gather the whole content and code it at the codec's level.
    if (o.encode->stages.compression == codec::EntryCompression::Klz)
        return n + codec::KlzEncoderMemory(codec::KlzOptions().level, n) + n;
    return kStreamed;
}

}  // namespace

void PatchPayload::State::Work()
{
    for (;;) {
        std::size_t i;
        std::uint64_t need;
        {
            // Jobs start in the order of schedule (largest first); the next one waits until
            // its memory is free, and every thread with it.
            lock.Lock();
            for (;;) {
                if (next >= schedule.size() || (options.cancel && options.cancel->load())) {
                    // The jobs not started count as finished, so that the waiting ends.
                    finished.fetch_add(schedule.size() - next);
                    next = schedule.size();
                    tick.Post();
                    lock.Unlock();
                    return;
                }
                i = schedule[next];
                need = jobs[i].need;
                if (need > options.budget)
                    need = options.budget;
                if (inUse == 0 || inUse + need <= options.budget)
                    break;
                ++waiting;
                lock.Unlock();
                room.Wait();
                lock.Lock();
            }
            ++next;
            inUse += need;
            lock.Unlock();
        }
        const Job& job = jobs[i];
        if (job.part == kCompare)
            Compare(items[job.item]);
        else if (job.part == kWhole)
            MakeWhole(items[job.item]);
        else
            MakeDelta(items[job.item], std::size_t(job.part));
        {
            plat::Guard g(lock);
            inUse -= need;
            if (waiting) {
                room.Post(waiting);
                waiting = 0;
            }
        }
        finished.fetch_add(1);
        tick.Post();
    }
}

namespace {

void WorkThread(void* state) { static_cast<PatchPayload::State*>(state)->Work(); }

}  // namespace

bool PatchPayload::State::RunJobs(unsigned threads, Progress* progress)
{
    // The largest first: a file that needs the whole memory budget runs alone, before the
    // small ones that share it.
    next = 0;
    inUse = 0;
    finished = 0;
    schedule.resize(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i)
        schedule[i] = i;
    std::stable_sort(schedule.begin(), schedule.end(), [this](std::size_t a, std::size_t b) {
        return items[jobs[a].item].size > items[jobs[b].item].size;
    });
    if (threads > jobs.size())
        threads = unsigned(jobs.size());
    std::vector<std::unique_ptr<plat::Thread>> pool;
    for (unsigned t = 1; t < threads; ++t) {
        std::unique_ptr<plat::Thread> th(new (std::nothrow) plat::Thread);
        if (!th || !th->Start(WorkThread, this))
            break;  // the threads started do the work
        pool.push_back(std::move(th));
    }
    // This thread works too when no other could start; otherwise it shows progress.
    if (pool.empty())
        Work();
    while (finished.load() < jobs.size()) {
        tick.Wait();
        if (progress)
            progress->Set(read.load());
    }
    for (std::unique_ptr<plat::Thread>& th : pool)
        th->Join();
    if (progress)
        progress->Set(read.load());
    return !(options.cancel && options.cancel->load());
}

namespace {

// The first failure of the jobs, in the items' order; true when there is none.
bool FirstError(const PatchPayload::State& s, std::string* error)
{
    for (const Item& item : s.items) {
        if (!item.error.empty()) {
            *error = item.error;
            return false;
        }
        for (const Form& d : item.deltas)
            if (!d.error.empty()) {
                *error = d.error;
                return false;
            }
    }
    return true;
}

}  // namespace

bool PatchPayload::Encode(const std::string& spillPath, Progress* progress, std::string* error)
{
    State& s = *m_state;
    if (!s.tick.IsValid() || !s.room.IsValid()) {
        *error = "the system refused a semaphore";
        return false;
    }
    if (!s.spill.Open(spillPath)) {
        *error = spillPath + ": cannot create";
        return false;
    }
    // The coders' large buffers go back to the system when freed, whichever thread had them.
    plat::ReturnLargeBlocks(kPieceBytes);
    unsigned threads = s.options.threads ? s.options.threads : plat::ProcessorCount();
    if (threads > kMaxPayloadThreads)
        threads = kMaxPayloadThreads;
    constexpr std::uint64_t kCopied = 4u << 20;
    // First what is unchanged (only against earlier trees), then the forms of what is not.
    if (!s.bases.empty()) {
        std::uint64_t all = 0;
        for (std::size_t i = 0; i < s.items.size(); ++i) {
            s.jobs.push_back({i, State::kCompare, kCopied});
            all += s.items[i].size;
        }
        if (progress)
            progress->SetTotal(all);
        if (!s.RunJobs(threads, progress)) {
            *error = "interrupted";
            return false;
        }
        if (!FirstError(s, error))
            return false;
    }
    s.jobs.clear();
    std::uint64_t total = s.read.load();
    for (std::size_t i = 0; i < s.items.size(); ++i) {
        Item& item = s.items[i];
        item.deltas.assign(s.bases.size(), Form());
        item.deltaFrom.assign(s.bases.size(), false);
        if (!item.carried)
            continue;
        s.jobs.push_back({i, State::kWhole, std::min(JobMemory(s.options, item.size), s.options.budget)});
        total += item.size;
        for (std::size_t b = 0; b < s.bases.size(); ++b) {
            const BaseEntry* e = BaseFile(s.bases[b], item.key);
            std::string narrow;
            if (!e || !KitPath(e->host, narrow))
                continue;  // no delta: the whole file is carried for that version
            item.deltaFrom[b] = true;
            const std::uint64_t need = codec::DeltaEncoderMemory(e->size, item.size,
                                                                 DeltaOptions(*e, item.size, DeltaBudget(s.options)));
            s.jobs.push_back({i, int(b), std::min(need, s.options.budget)});
            total += item.size;
        }
    }
    if (progress)
        progress->SetTotal(total);
    if (!s.RunJobs(threads, progress)) {
        *error = "interrupted";
        return false;
    }
    if (!FirstError(s, error))
        return false;
    for (Item& item : s.items)
        if (item.carried) {
            item.size = item.whole.content;
            s.Decide(item);
        }
    // The archive's tree: what is carried, in the new tree's shape.
    for (std::size_t i = 0; i < s.items.size(); ++i)
        s.itemOfNode[s.items[i].node] = i;
    s.out.reset(new Node(u"", true));
    if (!s.out || !s.Prune(*s.tree.RootNode(), *s.out, std::u16string())) {
        *error = "out of memory";
        return false;
    }
    // The archive's order, for the manifest.
    QRISAArchiveWriter order;
    const auto visit = [](const Node& node, const EString& path, void* ctx) {
        State& st = *static_cast<State*>(ctx);
        const auto it = st.itemOfNode.find(&node);
        if (it != st.itemOfNode.end() && (st.order.empty() || st.order.back() != it->second)) {
            st.order.push_back(it->second);
            st.items[it->second].path = path.GetString();
        }
        return true;
    };
    if (order.VisitFiles(*s.out, visit, &s) != eslErrSuccess) {
        const EWideString& e = order.GetErrorText();
        *error = Utf16ToUtf8(std::u16string(e.GetString(), e.GetLength()));
        return false;
    }
    // Carried files in the archive's order, then those left out.
    std::vector<std::size_t> shown = s.order;
    for (std::size_t i = 0; i < s.items.size(); ++i)
        if (!s.items[i].carried)
            shown.push_back(i);
    for (std::size_t i : shown) {
        const Item& item = s.items[i];
        if (!item.carried) {
            m_choices.push_back({item.path, "unchanged"});
            continue;
        }
        const archive::EncodeType* row = archive::FindEncodeType(item.whole.type);
        std::string what;
        for (std::size_t b = 0; b < item.deltas.size(); ++b)
            if (item.deltas[b].made)
                what += "delta " + HumanBytes(item.deltas[b].stored) + " from " + s.bases[b].root + "; ";
        if (!item.keepWhole)
            what += "whole not carried: ";
        what += std::string(row ? row->name : "?") + " ";
        what += item.whole.type == archive::kEncodeRaw ? HumanBytes(item.size)
                                                       : HumanBytes(item.whole.stored) + " of " + HumanBytes(item.size);
        m_choices.push_back({item.path, what});
    }
    return true;
}

namespace {

// The writer's encoder of an entry whose stored bytes wait in the spill.
class ReplayEncoder : public QRISAEntryEncoder
{
public:
    ReplayEncoder(Spill& spill, const Form& form) : m_spill(spill), m_form(form) {}
    std::uint32_t GetEncodeType() const override { return m_form.type; }
    std::uint32_t GetExtraInfoBytes() const override { return std::uint32_t(m_form.extra.size()); }
    QSLStatus Encode(QSLFileObject&, QSLFileObject& out, std::uint64_t* pnContentBytes, std::uint8_t* ptrExtra) override
    {
        std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[kPieceBytes]);
        if (!buf)
            return eslErrGeneral;
        for (const Extent& e : m_form.extents)
            if (!m_spill.ReadAt(e.at, buf.get(), e.n) || out.Write(buf.get(), e.n) != e.n)
                return eslErrGeneral;
        if (!m_form.extra.empty())
            std::memcpy(ptrExtra, m_form.extra.data(), m_form.extra.size());
        *pnContentBytes = m_form.content;
        return eslErrSuccess;
    }

private:
    Spill& m_spill;
    const Form& m_form;
};

// The writer's encoder of an entry stored as it is: copies the file and checks that it is
// still what was hashed for the manifest.
class RawCopyEncoder : public QRISAEntryEncoder
{
public:
    explicit RawCopyEncoder(const manifest::Digest& digest) : m_digest(digest) {}
    std::uint32_t GetEncodeType() const override { return archive::kEncodeRaw; }
    QSLStatus Encode(QSLFileObject& source, QSLFileObject& out, std::uint64_t* pnContentBytes, std::uint8_t*) override
    {
        std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[kPieceBytes]);
        if (!buf || source.SeekLarge(0, FromBegin) != 0)
            return eslErrGeneral;
        plat::Sha256 h;
        std::uint64_t total = 0;
        for (std::uint32_t n; (n = source.Read(buf.get(), kPieceBytes)) > 0;) {
            h.Update(buf.get(), n);
            if (out.Write(buf.get(), n) != n)
                return eslErrGeneral;
            total += n;
        }
        manifest::Digest d;
        if (!h.Finish(d.data()) || d != m_digest)
            return eslErrGeneral;  // changed since it was read first
        *pnContentBytes = total;
        return eslErrSuccess;
    }

private:
    manifest::Digest m_digest;
};

// The writer reading each file by its host path.
class PayloadWriter : public QRISAArchiveWriter
{
public:
    explicit PayloadWriter(const std::atomic<int>* cancel) : m_cancel(cancel) {}

protected:
    QSLFileObject* OpenSource(const ENode& node, bool* pOwned) override
    {
        *pOwned = false;
        const plat::host::Handle h = plat::host::OpenRead(node.m_sourcePath.GetString());
        if (h == plat::host::kInvalid) {
            const std::string why = std::string(node.m_sourcePath.GetString()) + ": " + plat::host::LastErrorText();
            SetError(u"cannot open", EWideString(Utf8ToUtf16(why).c_str()));
            return nullptr;
        }
        *pOwned = true;
        return new SourceFile(h, nullptr, m_cancel);
    }

private:
    const std::atomic<int>* m_cancel;
};

}  // namespace

namespace {

std::u16string ChildKey(const std::u16string& key, const Node& child)
{
    EString stored, held;
    std::uint32_t attribute = 0;
    QRISAArchiveWriter::EncodeName(child.m_name, stored, held, &attribute);
    return KeyJoin(key, held.GetString());
}

}  // namespace

bool PatchPayload::State::Carries(const Node& dir, const std::u16string& key) const
{
    // A directory is carried for what it holds, or when an earlier tree lacks it (every
    // directory when there is none).
    if (bases.empty())
        return true;
    for (const BaseTree& b : bases) {
        const auto it = b.entries.find(key);
        if (it == b.entries.end() || !it->second.directory)
            return true;
    }
    for (std::uint32_t i = 0; i < dir.GetChildCount(); ++i) {
        const Node* child = dir.GetChild(i);
        if (child->m_bDirectory ? Carries(*child, ChildKey(key, *child)) : items[itemOfNode.at(child)].carried)
            return true;
    }
    return false;
}

bool PatchPayload::State::Prune(const Node& from, Node& to, const std::u16string& key)
{
    for (std::uint32_t i = 0; i < from.GetChildCount(); ++i) {
        const Node* child = from.GetChild(i);
        if (child->m_bDirectory) {
            const std::u16string k = ChildKey(key, *child);
            if (!Carries(*child, k))
                continue;
            Node* added = to.AddDirectory(child->m_name.GetString());
            if (!added)
                return false;
            added->m_time = child->m_time;
            if (!Prune(*child, *added, k))
                return false;
            continue;
        }
        Item& item = items[itemOfNode.at(child)];
        if (!item.carried)
            continue;
        if (item.keepWhole) {
            Node* n = to.AddFile(child->m_name.GetString(), child->m_sourcePath.GetString());
            if (!n)
                return false;
            n->m_time = child->m_time;
            QRISAEntryEncoder* enc = item.whole.type == archive::kEncodeRaw && item.whole.extents.empty()
                                         ? static_cast<QRISAEntryEncoder*>(new RawCopyEncoder(item.digest))
                                         : new ReplayEncoder(spill, item.whole);
            if (!enc)
                return false;
            encoders.emplace_back(enc);
            n->m_pEncoder = enc;
            itemOfNode[n] = itemOfNode.at(child);
        }
        for (const Form& d : item.deltas) {
            if (!d.made)
                continue;
            Node* n = to.AddFile(child->m_name.GetString(), child->m_sourcePath.GetString());
            if (!n)
                return false;
            n->m_time = child->m_time;
            QRISAEntryEncoder* enc = new ReplayEncoder(spill, d);
            if (!enc)
                return false;
            encoders.emplace_back(enc);
            n->m_pEncoder = enc;
            itemOfNode[n] = itemOfNode.at(child);
        }
    }
    return true;
}

bool PatchPayload::Write(QSLFileObject& out, std::string* error)
{
    State& s = *m_state;
    PayloadWriter writer(s.options.cancel);
    const bool written = s.out && writer.Write(out, *s.out) == eslErrSuccess;
    if (s.options.cancel && s.options.cancel->load()) {
        *error = "interrupted";
        return false;
    }
    if (!written) {
        const EWideString& e = writer.GetErrorText();
        *error = s.out ? Utf16ToUtf8(std::u16string(e.GetString(), e.GetLength())) : "nothing encoded";
        return false;
    }
    m_carriedFiles = 0;
    m_carriedBytes = 0;
    for (std::size_t i : s.order) {
        ++m_carriedFiles;
        m_carriedBytes += s.items[i].size;
    }
    return true;
}

void PatchPayload::FillManifest(manifest::Manifest* m) const
{
    const State& s = *m_state;
    m->files.clear();
    for (std::size_t i : s.order) {
        const Item& item = s.items[i];
        manifest::File f;
        f.path = item.path;
        f.size = item.size;
        f.digest = item.digest;
        // A file carried only as one delta applies to that one version of it: the installer
        // can refuse another before it writes anything.
        std::size_t deltas = 0;
        archive::BaseFingerprint fp;
        for (const Form& d : item.deltas)
            if (d.made && archive::ReadBaseFingerprint(d.extra.data(), std::uint32_t(d.extra.size()), &fp))
                ++deltas;
        if (!item.keepWhole && deltas == 1) {
            f.hasBase = true;
            f.baseSize = fp.size;
            std::copy(fp.digest.begin(), fp.digest.end(), f.baseDigest.begin());
        }
        m->files.push_back(std::move(f));
    }
    m->removals = s.removals;
}

}  // namespace lumi
