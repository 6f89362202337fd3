// The patch program's manifest as the engine holds it, and the texts of the outcomes its
// checks add (the checks themselves are CPatchCore's, in manifest_check.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/manifest.h"
#include "platform/sync.h"

class EXEImageFileObject;

namespace app {

class ManifestCheck
{
public:
    enum class State
    {
        NotLoaded,
        Absent,  // a patch of the form before manifests: applied without these checks
        Present,
        Unreadable,  // listed but cut short or damaged: the patch program is damaged
    };

    // Reads the manifest of an opened image (this changes the image's selected resource).
    void Load(EXEImageFileObject& image);
    // Reads the manifest of the program file at path (narrow), once, when nothing has.
    void LoadOnce(const std::string& path);
    void Reset() { *this = ManifestCheck(); }

    State GetState() const { return m_state; }
    bool Present() const { return m_state == State::Present; }
    const manifest::Manifest& Get() const { return m_manifest; }
    // The record of a path relative to the installation directory (ASCII case folded), or
    // null; found through an index, made once.
    const manifest::File* Find(const std::string& path) const;
    // Why the manifest is Unreadable (English).
    const std::string& Problem() const { return m_problem; }
    // The version the patch installs.
    const char* Version() const;
    // The versions the patch applies to, for messages: "1.00, 1.01", or "any up to V".
    std::string ExpectedVersions() const;

private:
    State m_state = State::NotLoaded;
    manifest::Manifest m_manifest;
    std::unordered_map<std::string, std::size_t> m_index;  // folded path -> record
    std::string m_problem;
};

// The digest of the archive's bytes in the program file, hashed on threads of its own while
// the run goes on (the prepare phase reads and stages meanwhile), and awaited before anything
// is committed. Where no thread can be started, Start does the work itself.
class ArchiveDigest
{
public:
    ArchiveDigest() = default;
    ~ArchiveDigest() { m_thread.Join(); }
    ArchiveDigest(const ArchiveDigest&) = delete;
    ArchiveDigest& operator=(const ArchiveDigest&) = delete;

    // Begins hashing `size` bytes from byte `offset` of the file at path (narrow) with up to
    // `threads` threads (see manifest::DigestFileRange); cancel, when given, stops it.
    void Start(const std::string& path, std::uint64_t offset, std::uint64_t size, unsigned threads,
               const std::atomic<bool>* cancel);
    // Waits for the digest: how the hashing ended, and the digest when it ended Ok.
    manifest::DigestResult Wait(manifest::Digest* out);

private:
    static void Main(void* p);

    std::string m_path;
    std::uint64_t m_offset = 0;
    std::uint64_t m_size = 0;
    unsigned m_threads = 1;
    const std::atomic<bool>* m_cancel = nullptr;
    manifest::DigestResult m_result = manifest::DigestResult::Unreadable;
    manifest::Digest m_digest{};
    plat::Thread m_thread;
};

// A file of the installation that is not as the patch leaves it.
struct FileDifference
{
    enum class Kind
    {
        Modified,  // there, but of another size or content
        Missing,
    };
    Kind kind = Kind::Missing;
    std::string path;        // full narrow path
    std::uint64_t size = 0;  // the installed file's size (Modified), the patch's (Missing)
};

// Compares every file the manifest lists under root (narrow, ending with '\') with its size
// and SHA-256, with up to `threads` threads side by side (0: one per processor, at most 4).
// The differences come in the manifest's order.
// progress(done, total), when given, runs on the calling thread after each file it read,
// with the bytes of the files read so far (by every thread) of all the manifest's. A cancel
// flag, when given, is looked at before each file.
enum class CompareResult
{
    Ok,
    NoHash,    // the system's SHA-256 was refused
    NoMemory,  // not even the calling thread's buffer could be had
    Cancelled,
};
CompareResult CompareInstallation(const manifest::Manifest& m, const std::string& root, unsigned threads,
                                  std::vector<FileDifference>* out,
                                  const std::function<void(std::uint64_t, std::uint64_t)>& progress = nullptr,
                                  const std::atomic<bool>* cancel = nullptr);

// Outcome texts (Shift_JIS): the damaged patch program, the installation of another version
// (naming both and, when given, the first file that differs), and the patch found applied.
extern const char kDamagedMessage[];
extern const char kAlreadyCurrentMessage[];
// Why a decoded file is refused that does not match its manifest (the path goes before it).
extern const char kDecodedDiffers[];
std::string WrongVersionMessage(const std::string& installed, const std::string& expected, const std::string& file);

}  // namespace app
