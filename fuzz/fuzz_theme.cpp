// Feeds arbitrary text to the theme reader. Besides crashes and hangs it checks
// what an accepted theme promises: sanitising changes nothing more, and the
// writer's text reads back to the same theme.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "themes/theme.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto theme = themes::Theme::parse(text);
    if (!theme) {
        if (theme.error().message.empty() || theme.error().text().empty()) std::abort();
        return 0;
    }
    if (!(theme->sanitized() == *theme)) std::abort();
    auto back = themes::Theme::parse(theme->to_toml());
    if (!back || !(*back == *theme)) std::abort();
    return 0;
}
