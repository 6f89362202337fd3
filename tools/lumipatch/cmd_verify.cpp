// lumipatch verify: decodes every entry of an archive and reports those that fail.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/encodetypes.h"
#include "tools/lumipatch/archive_open.h"
#include "tools/lumipatch/command.h"
#include "tools/lumipatch/json.h"
#include "tools/lumipatch/manifest_make.h"
#include "tools/lumipatch/progress.h"

namespace {

const char kUsage[] =
    "usage: lumipatch verify [--password-file F] [--json] [--progress | --quiet] FILE\n\n"
    "Decodes every file entry of the archive FILE (an archive or a patch program that\n"
    "carries one) and runs its check. Prints one line per entry that fails:\n\n"
    "  PATH: what is wrong\n\n"
    "Passwords of keyed entries as for lumipatch cat. On success a summary line on stderr\n"
    "says how many files and bytes were checked.\n\n"
    "A patch program that carries a manifest is checked against it too: the archive's\n"
    "size and SHA-256 first, then every entry's decoded size and SHA-256, raw ones\n"
    "included, and that the archive and the manifest list the same files. Of a patch\n"
    "program without a manifest a note on stderr says that its raw entries (which carry no\n"
    "check of their own) are unchecked. A delta entry (made by mkpatch --from) decodes only\n"
    "against the installed file it was made from: a note on stderr names it, unchecked.\n\n"
    "--json prints one JSON object instead of the lines:\n\n"
    "  {\"file\": \"Patch.exe\", \"checked\": 12, \"failed\": 1,\n"
    "   \"failures\": [{\"path\": \"data\\\\a.dat\", \"problem\": \"fails its check\"}],\n"
    "   \"error\": null}\n\n"
    "checked counts the file entries decoded, failed those in failures; error says why\n"
    "the archive could not be read to its end (else null). The exit status is the same.\n\n" LUMI_PROGRESS_HELP
    "\n"
    "exit status: 0 every entry passed, 1 an entry failed (the first is named on stderr),\n"
    "FILE does not match its manifest, or FILE is unreadable or damaged, 64 bad command\n"
    "line.\n";

class Verifier : public lumi::ArchiveVisitor
{
public:
    Verifier(QRISAArchive& archive, lumi::PasswordSource& passwords, const manifest::Manifest* m,
             lumi::Progress& progress)
        : m_archive(archive), m_passwords(passwords), m_manifest(m), m_progress(progress)
    {}

    void OnFile(const QRISAArchive::FILE_INFO& e, const std::string& path) override
    {
        const std::string shown = lumi::ToUtf8(path);
        const archive::EncodeType* type = archive::FindEncodeType(e.dwEncodeType);
        if (type && type->NeedsBase()) {
            // A delta decodes only against the installed file it was made from.
            m_progress.Clear();
            lumi::Error("verify: note: " + shown +
                        ": a delta against the installed file; it cannot be checked "
                        "without that file");
            m_progress.Add(e.nBytes);
            m_progress.FileDone();
            if (m_manifest && m_manifest->Find(path))
                ++listed;
            return;
        }
        ++checked;
        if (m_archive.OpenFileEntry(e.GetName(), m_passwords.For(e.dwEncodeType), 1) != eslErrSuccess) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%08" PRIX32, e.dwEncodeType);
            Report(shown, std::string("cannot open (encode type ") + hex + ")");
            return;
        }
        plat::Sha256 hash;
        std::uint64_t done = 0;
        while (done < e.nBytes) {
            const std::uint64_t want = e.nBytes - done < sizeof m_buffer ? e.nBytes - done : sizeof m_buffer;
            const std::uint32_t n = m_archive.Read(m_buffer, static_cast<std::uint32_t>(want));
            if (n == 0)
                break;
            hash.Update(m_buffer, n);
            done += n;
            m_progress.Add(n);
        }
        m_progress.FileDone();
        const bool passed = m_archive.CloseFileEntry() == eslErrSuccess;
        const manifest::File* f = m_manifest ? m_manifest->Find(path) : nullptr;
        manifest::Digest d;
        if (done < e.nBytes)
            Report(shown, "ends after " + std::to_string(done) + " of " + std::to_string(e.nBytes) + " bytes");
        else if (!passed)
            Report(shown, "fails its check");
        else if (m_manifest && !f)
            Report(shown, "not listed in the manifest");
        else if (f && f->size != e.nBytes)
            Report(shown, "holds " + std::to_string(e.nBytes) + " bytes, the manifest says " + std::to_string(f->size));
        else if (f && (!hash.Finish(d.data()) || d != f->digest))
            Report(shown, "does not match its SHA-256 in the manifest");
        if (f)
            ++listed;
    }
    bool OnDirectory(const QRISAArchive::FILE_INFO&, const std::string&) override { return true; }

    std::uint64_t checked = 0;
    std::uint64_t failed = 0;
    std::uint64_t listed = 0;  // entries the manifest lists
    std::string first;         // the first entry that failed
    bool collect = false;      // keep the failures (--json) instead of printing them
    std::vector<std::pair<std::string, std::string>> failures;

private:
    void Report(const std::string& path, const std::string& problem)
    {
        if (!failed++)
            first = path + ": " + problem;
        if (collect) {
            failures.emplace_back(path, problem);
            return;
        }
        m_progress.Clear();
        std::printf("%s: %s\n", path.c_str(), problem.c_str());
    }

    QRISAArchive& m_archive;
    lumi::PasswordSource& m_passwords;
    const manifest::Manifest* m_manifest;
    lumi::Progress& m_progress;
    char m_buffer[64 * 1024];
};

int Run(const std::vector<std::string>& allArgs)
{
    std::vector<std::string> args = allArgs;
    const lumi::ProgressMode mode = lumi::TakeProgressOptions(args);
    std::string passwordFile, file;
    bool haveFile = false, json = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--password-file" && i + 1 < args.size()) {
            passwordFile = args[++i];
        } else if (args[i] == "--json") {
            json = true;
        } else if ((args[i].size() > 1 && args[i][0] == '-') || haveFile) {
            lumi::Error("verify: expects one FILE and optionally --password-file F (see lumipatch verify --help)");
            return lumi::kExitUsage;
        } else {
            file = args[i];
            haveFile = true;
        }
    }
    if (!haveFile) {
        lumi::Error("verify: expects one FILE (see lumipatch verify --help)");
        return lumi::kExitUsage;
    }
    lumi::PasswordSource passwords;
    if (!passwords.ReadFileOrReport(passwordFile))
        return lumi::kExitFailure;
    manifest::Manifest m;
    std::string why;
    const manifest::Presence presence = lumi::ReadPatchManifest(file, &m, &why);
    if (presence == manifest::Presence::Unreadable) {
        lumi::Error(file + ": damaged: " + why);
        return lumi::kExitFailure;
    }
    const bool checked = presence == manifest::Presence::Present;
    if (checked && !lumi::CheckArchiveDigest(file, m, &why)) {
        lumi::Error(file + ": damaged: " + why);
        return lumi::kExitFailure;
    }
    lumi::ArchiveInput input;
    if (!input.OpenOrReport(file))
        return lumi::kExitFailure;
    if (!checked && input.IsImage())
        lumi::Error("verify: note: " + file + " carries no manifest: its raw entries are unchecked");
    lumi::Progress progress("verifying", mode);
    std::uint64_t files = 0, bytes = 0;
    lumi::ArchiveContentSize(input.Archive(), &files, &bytes);
    progress.SetTotal(bytes);
    Verifier verifier(input.Archive(), passwords, checked ? &m : nullptr, progress);
    verifier.collect = json;
    std::string what;
    const bool walked = lumi::WalkArchive(input.Archive(), verifier, &what);
    progress.Clear();
    if (json) {
        lumi::JsonWriter out(stdout);
        out.BeginObject();
        out.Field("file", file);
        out.Field("checked", verifier.checked);
        out.Field("failed", verifier.failed);
        out.Key("failures");
        out.BeginArray();
        for (const auto& f : verifier.failures) {
            out.BeginObject();
            out.Field("path", f.first);
            out.Field("problem", f.second);
            out.EndObject();
        }
        out.EndArray();
        out.Key("error");
        if (walked)
            out.Null();
        else
            out.String(what);
        out.EndObject();
        if (!out.Finish()) {
            lumi::Error("verify: cannot write to standard output");
            return lumi::kExitFailure;
        }
    }
    std::fflush(stdout);
    if (!walked) {
        lumi::Error(file + ": " + what);
        return lumi::kExitFailure;
    }
    if (verifier.failed) {
        lumi::Error(file + ": " + std::to_string(verifier.failed) + " of " + std::to_string(verifier.checked) +
                    " entries failed, the first: " + verifier.first);
        return lumi::kExitFailure;
    }
    if (checked && verifier.listed != m.files.size()) {
        lumi::Error(file + ": the manifest lists files the archive does not hold");
        return lumi::kExitFailure;
    }
    progress.Finish("verified");
    return lumi::kExitOk;
}

}  // namespace

LUMI_COMMAND("verify", "decode every entry of an archive and check it", kUsage, Run);
