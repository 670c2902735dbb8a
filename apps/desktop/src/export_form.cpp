#include "desktop/export_form.hpp"

#include <cstdint>

namespace desktop::export_ {
namespace {

// Unicode white space at the ends of UTF-8 text.
std::size_t space_len(const std::string& s, std::size_t i, bool backward) {
    static const char* const spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                                         "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
                                         "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
                                         "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                         "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const char* sp : spaces) {
        const std::string_view w(sp);
        if (!backward && s.compare(i, w.size(), w) == 0) return w.size();
        if (backward && i >= w.size() && s.compare(i - w.size(), w.size(), w) == 0) return w.size();
    }
    return 0;
}

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e) {
        const auto n = space_len(s, b, false);
        if (!n) break;
        b += n;
    }
    while (e > b) {
        const auto n = space_len(s, e, true);
        if (!n) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

}  // namespace

std::optional<Request> Form::request() const {
    const std::string out = trim(video);
    if (out.empty()) return std::nullopt;
    Request r;
    r.output = out;
    if (auto a = trim(audio); !a.empty()) r.audio = std::filesystem::path(a);
    r.offset = offset;
    r.size = size;
    return r;
}

}  // namespace desktop::export_
