// Decoding a patch's encoded entries on several threads: each entry is a stream of its own, so
// each thread decodes whole entries into their new files, through a file handle and a decoder
// chain of its own, while the walk over the archive goes on.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "file/rawfile.h"
#include "kit/status.h"

namespace archive {
struct EncodeType;
}

namespace app {

// Whether entries of an encode type decode from their own stored bytes alone, so that a
// thread of the pool may decode them: every type with a decoder chain except the delta
// entries, which need the installed file they apply to and are staged on the walk's thread.
bool DecodesAlone(std::uint32_t encodeType);

// One encoded entry to decode into a new file.
struct DecodeJob
{
    std::size_t file = 0;               // which new file (an index the caller keeps)
    const std::string* path = nullptr;  // where it goes
    bool inPlace = false;               // made under the target's own name
    const archive::EncodeType* type = nullptr;
    std::uint64_t bodyStart = 0;  // the entry record's body in the pool's source file
    std::uint64_t bodyBytes = 0;
    std::uint64_t bytes = 0;  // what the entry holds
    std::string extra;        // its extra information
    bool check = false;       // the decoded bytes must have this SHA-256
    std::array<std::uint8_t, 32> digest{};
};

// How a job failed. The engine words each as it words the same failure of an entry decoded
// on the walk's thread.
enum class DecodeProblem
{
    None,
    CannotOpen,        // the decoder chain refused the entry
    NoMemoryOpening,   // memory ran out while the chain was built
    NoMemoryDecoding,  // memory ran out later
    Failure,           // one of the texts of newfiles.h (kInterruptedText after a cancel)
    DigestDiffers,     // decoded whole, but not the bytes the manifest gives
    HashRefused,       // the system's SHA-256 was refused
};

// How a run of decode jobs ended.
struct DecodeOutcome
{
    std::vector<unsigned char> made;  // per job: a file of this run stands at its path
    std::size_t failed = SIZE_MAX;    // the first job (in list order) that failed, if any
    DecodeProblem problem = DecodeProblem::None;
    const char* failure = nullptr;  // with DecodeProblem::Failure: the text
};

// The threads that decode jobs handed over by the walk. Jobs are taken in the order they come,
// so that every job before one that failed has run when the run ends and the first failure in
// list order is the one reported; after a failure no further job starts. Memory is bounded by
// the threads: each holds its decoder chain and one buffer, and writes what it decodes to its
// file at once. The calling thread decodes beside the others in Finish; where a thread or a
// handle of its own is refused, fewer threads do the work.
class DecodePool
{
public:
    // Room for `capacity` jobs read from source; `threads` counts the calling thread.
    // progress(n) runs on the calling thread only (in Add and Finish) with the bytes decoded
    // since its last call. cancel, when given, stops every job at its next piece.
    DecodePool(ERawFile& source, std::size_t capacity, unsigned threads, bool durable, std::uint64_t step,
               std::function<void(std::uint64_t)> progress, const std::atomic<bool>* cancel = nullptr);
    ~DecodePool();
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;

    // False when not even the calling thread could have a handle or buffer of its own: the
    // entries are then decoded on the walk's thread.
    bool Ready() const;
    // The file the jobs read.
    const ERawFile& Source() const;
    // Hands over one more job; false when there is no room, the list has ended, or a job has
    // failed (see Failed).
    bool Add(DecodeJob&& job);
    // A job has failed: the walk may stop, Finish tells which.
    bool Failed() const;
    // No more jobs: decodes what is left with the others, waits for them, and tells how every
    // job ended. Stop first gives up the jobs not yet started (the caller failed).
    DecodeOutcome Finish();
    void Stop();

    struct Shared;

private:
    Shared* m_shared;
};

}  // namespace app
