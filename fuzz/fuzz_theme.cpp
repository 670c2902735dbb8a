// Feeds arbitrary text to the theme reader. Besides crashes and hangs it checks
// what an error promises, a text of UTF-8 holding no control character but its
// own line breaks and tabs, and what an accepted theme promises: sanitising
// changes nothing more, and the writer's text reads back to the same theme.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "themes/theme.hpp"

namespace {

bool plain(std::string_view text) {
    while (!text.empty()) {
        char32_t c = 0;
        const std::size_t n = base::utf8::decode(text, c);
        if (n == 0 || (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7F && c <= 0x9F)) return false;
        text.remove_prefix(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto theme = themes::Theme::parse(text);
    if (!theme) {
        const std::string shown = theme.error().text();
        if (theme.error().message.empty() || shown.empty() || !plain(shown)) std::abort();
        return 0;
    }
    if (!(theme->sanitized() == *theme)) std::abort();
    auto back = themes::Theme::parse(theme->to_toml());
    if (!back || !(*back == *theme)) std::abort();
    return 0;
}
