// Scratch directories and whole-file access for the unit tests.
#include "tests/support/testutil.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace testutil {

TempDir::TempDir()
{
    static std::atomic<unsigned> serial{0};
    fs::path base = fs::temp_directory_path();
    for (;;) {
        fs::path p = base / ("lumi-test-" + std::to_string(std::random_device{}()) + "-" +
                             std::to_string(serial++));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            m_path = p.string();
            return;
        }
    }
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

std::string TempDir::operator/(const std::string& name) const { return (fs::path(m_path) / name).string(); }

WorkingDirectory::WorkingDirectory(const std::string& dir) : m_before(fs::current_path()) { fs::current_path(dir); }

WorkingDirectory::~WorkingDirectory()
{
    std::error_code ec;
    fs::current_path(m_before, ec);
}

void SetEnvironment(const char* name, const std::string& value)
{
#ifdef _WIN32
    // An empty value removes the variable, here and in the system's copy that new processes get.
    _putenv_s(name, value.c_str());
#else
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
#endif
}

std::string InheritedTempDir(const char* variable, std::unique_ptr<TempDir>& own)
{
    if (const char* inherited = std::getenv(variable); inherited && *inherited)
        return inherited;
    own = std::make_unique<TempDir>();
    SetEnvironment(variable, own->Path());
    return own->Path();
}

bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(f);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(f);
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool Exists(const std::string& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

namespace {
unsigned char PatternAt(std::size_t i) { return static_cast<unsigned char>(i * 31 + (i >> 12)); }
}  // namespace

void FillPattern(unsigned char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        p[i] = PatternAt(i);
}

std::size_t FirstDamaged(const unsigned char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != PatternAt(i))
            return i;
    return n;
}

std::size_t FirstNonZero(const unsigned char* p, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        if (p[i])
            return i;
    return to;
}

}  // namespace testutil
