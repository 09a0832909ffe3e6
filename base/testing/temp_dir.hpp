#pragma once
// A fresh folder under the system temp directory, removed with everything in it at scope end.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace quorvel::testing {

struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& prefix = "qv-") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (!mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

}  // namespace quorvel::testing
