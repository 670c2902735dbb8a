// The install id: 32 random hexadecimal digits in "install-id".

#include "telemetry/upload.hpp"

#include <cerrno>
#include <sys/random.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace telemetry::upload {
namespace {

namespace fs = std::filesystem;

// The id's file inside the configuration folder.
constexpr const char* file_name = "install-id";
// A valid id is 32 bytes; more than this is never read (the Privacy card reads
// it on the main thread).
constexpr std::size_t read_cap = 4096;

// Upper-case digits are accepted too, so a stored id need not match the lower-case form
// `random_id` writes.
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Fills 16 bytes from the kernel's random source, looping because `getrandom` may return fewer
// bytes than asked or be interrupted (EINTR is retried). Each byte becomes two hex digits, high
// nibble first: 0xa7 gives "a7", 32 digits in all.
std::expected<std::string, std::string> random_id() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::generic_category()).message());
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += digits[b >> 4];
        id += digits[b & 0xf];
    }
    return id;
}

}  // namespace

// The capped text must be valid UTF-8 and, once trimmed, exactly 32 hex digits; anything else
// counts as no id.
std::optional<std::string> existing_install_id(const fs::path& dir) {
    const auto text = base::file::read_capped(dir / file_name, read_cap);
    if (!text || !base::utf8::valid(*text)) return std::nullopt;
    const std::string_view id = base::text::trim(*text);
    if (id.size() != 32) return std::nullopt;
    for (char c : id)
        if (!hex_digit(c)) return std::nullopt;
    return std::string(id);
}

// A valid stored id wins. Otherwise a new one is made, the folder created and the id written
// atomically with a line feed. The returned text has no line feed.
std::expected<std::string, std::string> install_id(const fs::path& dir) {
    if (auto id = existing_install_id(dir)) return std::move(*id);
    auto id = random_id();
    if (!id) return std::unexpected(id.error());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    // A failed write returns the error rather than the id, so a caller never uses an id that was
    // not stored.
    if (auto written = base::file::write_atomic(dir / file_name, *id + '\n'); !written)
        return std::unexpected(written.error());
    return id;
}

std::expected<bool, std::string> forget_install_id(const fs::path& dir) {
    std::error_code ec;
    const bool removed = fs::remove(dir / file_name, ec);  // a missing file is no error here
    if (ec) return std::unexpected(ec.message());
    return removed;
}

}  // namespace telemetry::upload
