// Feeds arbitrary bytes to the SoundFont INFO reader, read through the same
// offset-and-length interface the program uses on a file. Besides crashes and
// hangs it checks what an accepted file promises: a name of at most 256 bytes
// without a NUL, and reads only inside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sf2_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const audio::sf2::ReadAt read = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
        if (offset > size || out.size() > size - offset) return false;
        std::memcpy(out.data(), data + offset, out.size());
        return true;
    };
    const auto info = audio::sf2::read_info(read, size);
    if (!info) {
        if (info.error().empty()) std::abort();
        return 0;
    }
    if (info->name.size() > 256 || info->name.find('\0') != std::string::npos) std::abort();
    return 0;
}
