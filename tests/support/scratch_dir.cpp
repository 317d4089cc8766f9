#include "scratch_dir.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#if !defined(_WIN32)
#include <stdlib.h>
#endif

namespace fs = std::filesystem;

namespace rsaapi_test {

ScratchDir::ScratchDir()
{
#if defined(_WIN32)
    // A name that is not there yet; create_directory says whether it was.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
        const fs::path candidate =
            fs::temp_directory_path() / ("rsaapi-channel-" + std::to_string(random()));
        if (fs::create_directory(candidate)) {
            m_path = candidate.generic_string();
        }
    }
    if (m_path.empty()) {
        throw std::runtime_error("cannot make a scratch folder");
    }
#else
    // Unix socket paths are short: prefer the system's temporary folder, but not a long one.
    std::string base = fs::temp_directory_path().string();
    if (base.size() > 40) {
        base = "/tmp";
    }
    std::string pattern = base + "/rsaapi-channel-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    m_path = pattern;
#endif
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

void replaceFile(const std::string& path, const std::string& text)
{
    const std::string next = path + ".next";
    {
        std::ofstream out(next, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            throw std::runtime_error("cannot write " + next);
        }
    }
    // Replaces an existing file on Windows too, where rename() would refuse.
    fs::rename(next, path);
}

}  // namespace rsaapi_test
