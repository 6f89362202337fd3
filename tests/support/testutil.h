// Helpers shared by the unit tests: scratch directories and whole-file access.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace testutil {

// A fresh directory for one test, removed with everything in it at destruction.
// Path() is a host path; on Windows builds it is a Windows path.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    // Path of a name inside the directory (joined with the system's separator).
    std::string operator/(const std::string& name) const;

private:
    std::string m_path;
};

// Makes a directory the working directory for the life of the object, then returns to the
// one before.
class WorkingDirectory
{
public:
    explicit WorkingDirectory(const std::string& dir);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path m_before;
};

// Sets (value non-empty) or removes (value empty) a variable of the process environment,
// which programs started from here inherit.
void SetEnvironment(const char* name, const std::string& value);

// A scratch directory that a program shares with the copies of itself it starts (death-test
// children of the threadsafe style run the program again from the start): the directory the
// environment variable names when it is set, else a fresh one held in own and published there.
std::string InheritedTempDir(const char* variable, std::unique_ptr<TempDir>& own);

bool WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// The same for paths that may hold any character (wide on Windows).
bool WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);

// A byte pattern that differs from page to page, for checking that memory kept its contents
// through a move or resize.
void FillPattern(unsigned char* p, std::size_t n);
// First index in [0, n) that no longer holds the pattern, or n.
std::size_t FirstDamaged(const unsigned char* p, std::size_t n);
// First index in [from, to) whose byte is not zero, or to.
std::size_t FirstNonZero(const unsigned char* p, std::size_t from, std::size_t to);

}  // namespace testutil
