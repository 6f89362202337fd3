// Making the files a patch writes: one entry's byte range copied into a new file, and the raw
// entries of a large patch copied by several threads side by side.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "file/rawfile.h"
#include "kit/status.h"
#include "platform/file.h"

namespace app {

// Texts of the ways making a new file fails (the engine puts the target's path before them).
extern const char kCannotCreateInPlace[];
extern const char kCannotCreateBeside[];
extern const char kCannotWrite[];
extern const char kEntryCutShort[];
extern const char kEntryFailsCheck[];
// The text of a copy given up because the run was asked to stop.
extern const char kInterruptedText[];

// One of the texts above that the system gave a reason for (access denied, the disk full, in
// use, gone) turned into a text that says it; the text itself when there is none to add.
const char* WithReason(const char* text, plat::FileError why);
// The reason a text of WithReason says (FileError::Other for every other text).
plat::FileError ReasonOf(const char* text);

// Copies an entry's stored bytes (`length` bytes of the record from byte `offset` of source)
// into out, in steps of at most `step` bytes, calling progress(n) after each. The entry holds
// `bytes`; a record shorter than that is an entry cut short (what there is is copied first,
// as reading it would have). 0, or 1 with *failure set.
// A copy whose *cancel turns true stops at its next step (kInterruptedText).
QSLStatus CopyRange(ERawFile& source, std::uint64_t offset, std::uint64_t length, std::uint64_t bytes,
                    ERawFile& out, std::uint64_t step, const std::function<void(std::uint64_t)>& progress,
                    const char** failure, const std::atomic<bool>* cancel = nullptr);

// Creates the file `path` exclusively (its name was found free: a file that stands there now
// is not ours to overwrite, nor to remove), fills it with fill(out), starts pushing it to the
// disk when durable, and removes it again when anything fails. *made says whether a file of
// this call stays at the name (it can when it fails and cannot be removed). inPlace picks the
// failure text of a create refused. 0, or 1 with *failure set (by fill, or here).
QSLStatus MakeNewFile(const std::string& path, bool inPlace, bool durable,
                      const std::function<QSLStatus(ERawFile& out)>& fill, bool* made, const char** failure);

// One raw entry to copy into a new file.
struct CopyJob
{
    std::size_t file;         // which new file (an index the caller keeps)
    const std::string* path;  // where it goes
    bool inPlace;             // made under the target's own name
    std::uint64_t offset;     // the stored bytes in the source file
    std::uint64_t length;
    std::uint64_t bytes;      // what the entry holds
};

// How a run of copy jobs ended.
struct CopyOutcome
{
    std::vector<unsigned char> made;  // per job: a file of this run stands at its path
    std::size_t failed = SIZE_MAX;    // the first job (in list order) that failed, if any
    const char* failure = nullptr;    // and why
};

// Copies raw entries out of one source file with several threads while the caller goes on
// listing them: the other threads start with the first job and read through duplicates of
// the source's handle; the calling thread joins them in Finish. Where a thread, a duplicate
// or the means to wait is refused, fewer threads (at least the calling one) do the work.
// After the first failure no further job starts.
class ParallelCopier
{
public:
    // Room for `capacity` jobs; `threads` counts the calling thread. progress(n) runs on
    // the calling thread only (in Add and Finish) with the bytes copied since its last call.
    // cancel, when given, stops every copy at its next step once it turns true.
    ParallelCopier(ERawFile& source, std::size_t capacity, unsigned threads, bool durable, std::uint64_t step,
                   std::function<void(std::uint64_t)> progress, const std::atomic<bool>* cancel = nullptr);
    ~ParallelCopier();
    ParallelCopier(const ParallelCopier&) = delete;
    ParallelCopier& operator=(const ParallelCopier&) = delete;

    // Hands over one more job; false when there is no room left or the list has ended.
    bool Add(const CopyJob& job);
    // The file the jobs copy from.
    const ERawFile& Source() const;
    // No more jobs: copies what is left with the others, waits for them, and tells how
    // every job ended. Stop first gives up the jobs not yet started (the caller failed).
    CopyOutcome Finish();
    void Stop();

    struct Shared;

private:
    Shared* m_shared;
};

}  // namespace app
