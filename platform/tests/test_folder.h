// A fresh temporary folder per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <random>
#include <string>

namespace varn::testing {

class TempFolder {
public:
    TempFolder() {
#ifdef _WIN32
        // No mkdtemp: a random name, made only when it is new.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const auto dir = std::filesystem::temp_directory_path() /
                             ("varn_test_" + std::to_string(random()) + "_" + std::to_string(random()));
            std::error_code ec;
            if (std::filesystem::create_directory(dir, ec)) path_ = dir.string() + "\\";
        }
        if (path_.empty()) throw std::runtime_error("no temporary folder");
#else
        std::string tmpl = (std::filesystem::temp_directory_path() / "varn_test_XXXXXX").string();
        char* p = mkdtemp(tmpl.data());
        if (!p) throw std::runtime_error("mkdtemp failed");
        path_ = std::string(p) + "/";
#endif
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // The folder with its trailing separator.
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

}  // namespace varn::testing
