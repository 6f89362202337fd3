// QRISA-N state allocation, reset and context-tree growth.
#include "codec/qrisan_core.h"

namespace codec {

namespace {
constexpr std::uint32_t kChildSlots = 128 + 32 * kQnPoolSize;
constexpr std::uint32_t kFollowSlots = 128 * (1 + kQnPoolSize);
}

bool QrisaNState::Allocate(AllocFn alloc, bool ownPhrase)
{
    if (!tree)
        tree = static_cast<SymbolModel*>(alloc(sizeof(SymbolModel) * (1 + kQnPoolSize)));
    if (!history)
        history = static_cast<std::uint8_t*>(alloc(kQnHistorySize));
    if (!occPos)
        occPos = static_cast<std::uint16_t*>(alloc(sizeof(std::uint16_t) * 256 * kQnOccurrences));
    if (ownPhrase && !phrase)
        phrase = static_cast<SymbolModel*>(alloc(sizeof(SymbolModel) * 3));
    if (!children)
        children = static_cast<std::int16_t*>(alloc(sizeof(std::int16_t) * kChildSlots));
    if (!follow)
        follow = static_cast<std::uint16_t*>(alloc(sizeof(std::uint16_t) * kFollowSlots));
    return tree && history && occPos && phrase && children && follow;
}

void QrisaNState::Free(FreeFn release, bool ownPhrase)
{
    if (tree)
        release(tree);
    if (history)
        release(history);
    if (occPos)
        release(occPos);
    if (ownPhrase && phrase)
        release(phrase);
    if (children)
        release(children);
    if (follow)
        release(follow);
    follow = nullptr;
    children = nullptr;
    tree = nullptr;
    history = nullptr;
    occPos = nullptr;
    if (ownPhrase)
        phrase = nullptr;
    ready = false;
}

namespace {
constexpr std::uint32_t kHistoryBlock = 4096;
constexpr std::uint32_t kHistoryDone = 0xFFFFFFFFu;
}  // namespace

void QrisaNState::FirstOccurrence(std::uint8_t v)
{
    occSeen[v] = 1;
    occNext[v] = 0;
    std::memset(occPos + v * kQnOccurrences, 0, sizeof(std::uint16_t) * kQnOccurrences);
}

void QrisaNState::ClearHistoryAhead()
{
    if (histCleared >= kQnHistorySize) {
        histCleared = kHistoryDone;  // the first lap is over
        return;
    }
    std::memset(history + histCleared, 0, kHistoryBlock);
    histCleared += kHistoryBlock;
}

void QrisaNState::CopyOut(std::uint32_t k, std::uint8_t* out)
{
    const std::uint32_t start = histPos;
    const std::uint8_t last = history[(start - 1) & 0xFFFF];
    // Whatever the copy reads was output before, or is a zero the window started with: with
    // the occurrence ring of the zero byte (or of the repeated byte) made ready here, no
    // byte below needs the first-output test. The history is cleared ahead of everything
    // the copy reads and writes (at most one byte beyond its last write).
    const std::uint8_t first = copyPos < 0 ? last : 0;
    if (!occSeen[first])
        FirstOccurrence(first);
    while (histCleared != kHistoryDone && start + k + 2 > histCleared)
        ClearHistoryAhead();
    const std::uint32_t head = k < kQnHistorySize - start ? k : kQnHistorySize - start;  // before the wrap

    if (copyPos < 0) {
        // A run of the last byte: one value, one ring.
        std::memset(history + start, last, head);
        std::memset(history, last, k - head);
        std::memset(out, last, k);
        std::uint16_t* const ring = occPos + last * kQnOccurrences;
        const std::uint32_t next = occNext[last];
        for (std::uint32_t j = 0; j < k; ++j)
            ring[(next + j) & 0xFF] = static_cast<std::uint16_t>((start + j) & 0xFFFF);
        occNext[last] = static_cast<std::uint8_t>(next + k);
        for (std::uint32_t j = 0; j < k && j < 4; ++j)
            recent = (recent << 8) | last;
        histPos = (start + k) & 0xFFFF;
        return;
    }

    // A byte-by-byte copy reads each source byte before the step's own byte is stored, so a
    // source that trails the destination by d bytes repeats a d-byte pattern. Strides of 8
    // are the same copy when d >= 8 (every byte a stride reads is final by then), and a
    // source at or ahead of the destination is a plain forward move.
    const std::uint32_t cp = static_cast<std::uint32_t>(copyPos);
    std::uint8_t* const dst = history + start;
    const std::uint8_t* const src = history + cp;
    if (head == k && cp + k <= kQnHistorySize && (cp >= start || start - cp >= 8)) {
        if (cp >= start || start - cp >= k) {
            std::memmove(dst, src, k);
        } else {
            std::uint32_t j = 0;
            for (; j + 8 <= k; j += 8) {
                std::uint64_t w;
                std::memcpy(&w, src + j, 8);
                std::memcpy(dst + j, &w, 8);
            }
            for (; j < k; ++j)
                dst[j] = src[j];
        }
    } else {
        for (std::uint32_t j = 0; j < k; ++j)
            history[(start + j) & 0xFFFF] = history[(cp + j) & 0xFFFF];
    }
    copyPos = static_cast<std::int32_t>((cp + k) & 0xFFFF);
    std::memcpy(out, dst, head);
    std::memcpy(out + head, history, k - head);
    // The occurrence rings, one position per byte stored (a 16-bit position wraps with the
    // window).
    for (std::uint32_t j = 0; j < k; ++j) {
        const std::uint8_t v = out[j];
        occPos[v * kQnOccurrences + occNext[v]++] = static_cast<std::uint16_t>(start + j);
    }
    for (std::uint32_t j = k > 4 ? k - 4 : 0; j < k; ++j)
        recent = (recent << 8) | out[j];
    histPos = (start + k) & 0xFFFF;
}

void QrisaNState::Reset()
{
    poolCount = 0;
    ResetModel(tree[0]);
    // Only the root's children and follow slots; a pool table's are set when the table is made.
    for (std::uint32_t i = 0; i < 128; ++i)
        children[i] = -1;
    std::memset(follow, 0, sizeof(std::uint16_t) * 128);
    recent = 0;
    std::memset(history, 0, kHistoryBlock);
    history[kQnHistorySize - 1] = 0;
    histCleared = kHistoryBlock;
    std::memset(occSeen, 0, sizeof occSeen);
    histPos = 0;
    for (int i = 0; i < 3; ++i)
        ResetModel(phrase[i]);
    copyLen = 0;
    copyPos = 0;
    ended = false;
    ready = true;
}

void QrisaNState::Grow(SymbolModel& t, std::uint32_t d, std::uint32_t s)
{
    SymbolModel::Branch& b = t.branch[s >> kQnShift[d]];
    b.hits = static_cast<std::uint16_t>(b.hits + 1);
    if (b.hits < kQnThreshold[d])
        return;
    SymbolModel* u = &tree[0];
    std::uint32_t shadow = 0;  // where u's children start in the copy
    for (std::uint32_t e = 0; e <= d; ++e) {
        const std::uint32_t c = (recent >> (8 * e)) & 0xFF;
        SymbolModel::Branch& slot = u->branch[c >> kQnShift[e]];
        if (slot.child >= 0) {
            shadow = 128 + 32 * static_cast<std::uint32_t>(slot.child);
            u = &tree[1 + slot.child];
            continue;
        }
        SymbolModel& nt = tree[1 + poolCount];
        slot.child = static_cast<std::int16_t>(poolCount);
        for (std::uint32_t k = 0; k < 32; ++k)
            children[128 + 32 * poolCount + k] = -1;
        std::memset(follow + 128 * (1 + poolCount), 0, sizeof(std::uint16_t) * 128);
        children[shadow + (c >> kQnShift[e])] = slot.child;
        ++poolCount;
        std::uint32_t n = 0, sum = 0;
        const std::uint32_t tc = t.count <= SymbolModel::kEntries ? t.count : SymbolModel::kEntries;
        for (std::uint32_t i = 0; i < tc && n < SymbolModel::kEntries - 1; ++i) {
            const std::uint32_t q = t.entries[i].occ / 16u;
            if (q > 0 && t.entries[i].sym >= 0) {
                nt.entries[n++] = { static_cast<std::uint16_t>(q), t.entries[i].sym };
                sum += q;
            }
        }
        nt.entries[n++] = { 1, -1 };
        nt.total = sum + 1;
        nt.count = n;
        SumBlocks(nt);
        for (SymbolModel::Branch& nb : nt.branch)
            nb = { 0, -1 };
        return;
    }
}

}  // namespace codec
