// Small helpers for tests that work on real files: a temporary folder per
// test, reading and writing whole files, and paths as the export's text.
#pragma once

#include "byte_names.h"
#include "folder_listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace velmora::testing {

namespace fs = std::filesystem;

// The path as the export's UTF-16 text.
inline std::u16string Text(const fs::path& p) {
#ifdef _WIN32
    const std::wstring& w = p.native();
    return std::u16string(w.begin(), w.end());
#else
    return DecodeName(p.native());
#endif
}

// The folder as the walk takes it: ending with the separator.
inline std::u16string FolderPath(const fs::path& p) {
    std::u16string text = Text(p);
    if (text.back() != kPathSeparator) text.push_back(kPathSeparator);
    return text;
}

inline std::string ReadBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder below the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        for (int i = 0; i < 100; ++i) {
            path_ = fs::temp_directory_path() / ("velmora-test-" + std::to_string(rd()));
            if (fs::create_directory(path_)) return;
        }
        ADD_FAILURE() << "no temporary folder";
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(path_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& rel) const { return path_ / rel; }

    // Creates every folder of a relative path ("a/b/c").
    fs::path Folder(const fs::path& rel) const {
        fs::create_directories(path_ / rel);
        return path_ / rel;
    }
    fs::path File(const fs::path& rel, std::string_view bytes = {}) const {
        fs::create_directories((path_ / rel).parent_path());
        WriteBytes(path_ / rel, bytes);
        return path_ / rel;
    }

private:
    fs::path path_;
};

} // namespace velmora::testing
