// The payload of a patch program as mkpatch makes it: the files of the new tree (or, given
// earlier trees, only what differs from them) encoded on several threads in their smallest
// forms, then written as one archive in a forward pass, with the manifest's records.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/entry_encoders.h"
#include "archive/manifest.h"

class QSLFileObject;

namespace lumi {

class Progress;

struct PayloadOptions
{
    bool store = false;  // every file as it is (no compression)
    // Every file as this kind instead of its smallest form (pack --encode), keyed with
    // password (kept alive by the caller), falling back to the kind's uncompressed form as
    // the row says when fallback is set.
    const archive::EncodeType* encode = nullptr;
    const char* password = nullptr;
    bool fallback = true;
    bool whole = false;              // a changed file is carried whole beside its deltas
    std::vector<std::string> bases;  // the earlier trees (host paths); none: every file is new
    unsigned threads = 0;            // encoding threads; 0: one per processor (at most kMaxThreads)
    std::uint64_t budget = archive::kSmallestFormBudget;  // memory for encoding, shared by the threads
    // Set (to a signal's number) to stop: no file is read any further and Encode or Write
    // fails with "interrupted".
    const std::atomic<int>* cancel = nullptr;
};

constexpr unsigned kMaxPayloadThreads = 16;

// What mkpatch does with one file of the new tree, for --verbose.
struct PayloadChoice
{
    std::string path;  // as installed, '\' between names
    std::string what;  // "klz 1.2 MiB of 4.0 MiB", "unchanged", "removed", ...
};

class PatchPayload
{
public:
    PatchPayload();
    ~PatchPayload();
    PatchPayload(const PatchPayload&) = delete;
    PatchPayload& operator=(const PatchPayload&) = delete;

    // Gathers the new tree under dir (leaving out the file skipPath) and each base tree; false
    // with *error naming the entry that is unsuitable.
    bool Gather(const std::string& dir, const PayloadOptions& options, const std::string& skipPath, std::string* error);
    // Compares the files with the bases and encodes what is carried, on several threads; the
    // stored bytes wait in a spill file at spillPath (UTF-8), removed again by the destructor.
    bool Encode(const std::string& spillPath, Progress* progress, std::string* error);
    // Writes the archive to out from its position.
    bool Write(QSLFileObject& out, std::string* error);
    // The manifest's files (each file the archive carries, in its order) and removals.
    void FillManifest(manifest::Manifest* m) const;

    const std::vector<PayloadChoice>& Choices() const { return m_choices; }
    std::uint64_t CarriedFiles() const { return m_carriedFiles; }
    std::uint64_t CarriedBytes() const { return m_carriedBytes; }

    struct State;  // the trees, the encoding threads and their results

private:
    std::unique_ptr<State> m_state;
    std::vector<PayloadChoice> m_choices;
    std::uint64_t m_carriedFiles = 0;
    std::uint64_t m_carriedBytes = 0;
};

}  // namespace lumi
