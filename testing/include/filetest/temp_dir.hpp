#pragma once
// A folder of the test's own under the system's temporary folder, made with a
// name nobody else holds (tests of one program run side by side under ctest)
// and removed with everything in it when the object goes.

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace filetest {

class TempDir {
public:
    // `prefix` names the folder ("nivra-audio" gives /tmp/nivra-audio-Xy12Ab),
    // so a folder left by a crashed test shows whose it was.
    explicit TempDir(std::string_view prefix = "nivra-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "making a temporary folder " + pattern);
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The file `name` in it, written anew with `bytes`.
    std::filesystem::path file(std::string_view name, std::string_view bytes) const {
        const std::filesystem::path p = path_ / name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        return p;
    }

private:
    std::filesystem::path path_;
};

}  // namespace filetest
