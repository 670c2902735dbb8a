#include "midi_input/live.hpp"

#include <algorithm>
#include <cwctype>
#include <locale.h>

namespace midi_input::live {

std::string LiveError::message() const {
    switch (kind_) {
        case Kind::Unavailable: return "MIDI system unavailable: " + detail_;
        case Kind::Connect: return "connecting to MIDI device: " + detail_;
        case Kind::Missing: return "MIDI device " + detail_ + " is no longer present";
    }
    return {};
}

namespace {

// A UTF-8 character-type locale, made once; null when the system has none
// (then only ASCII letters are lowered).
locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

char32_t lower_code_point(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    const locale_t loc = utf8_locale();
    if (!loc) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool valid = len > 0 && i + static_cast<std::size_t>(len) <= n;
        for (int k = 1; valid && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) valid = false;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not characters.
        if (valid && ((len == 2 && c < 0x80) || (len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
                      (len == 4 && (c < 0x10000 || c > 0x10FFFF))))
            valid = false;
        if (!valid) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        put_utf8(out, lower_code_point(c));
        i += static_cast<std::size_t>(len);
    }
    return out;
}

AutoConnect::AutoConnect(std::optional<std::string> f) {
    if (f) {
        std::string l = lower(*f);
        if (!l.empty()) filter = std::move(l);
    }
}

std::vector<Change> AutoConnect::refresh(MidiSource& source) {
    const std::vector<Device> current = source.devices();
    std::vector<Change> changes;

    for (auto it = connected.begin(); it != connected.end();) {
        const bool present = std::any_of(current.begin(), current.end(),
                                         [&](const Device& d) { return d.id == it->first; });
        if (present) {
            ++it;
            continue;
        }
        source.disconnect(it->first);
        changes.push_back(Change::Disconnected(it->second.first, it->second.second));
        it = connected.erase(it);
    }

    for (const Device& d : current) {
        if (connected.contains(d.id)) continue;
        if (filter && lower(d.name).find(*filter) == std::string::npos) continue;
        auto id = source.connect(d);
        if (id) {
            connected.emplace(d.id, std::make_pair(d, *id));
            changes.push_back(Change::Connected(d, *id));
        } else {
            // Left out of the map, so the next refresh tries again.
            changes.push_back(Change::Failed(d, id.error().message()));
        }
    }

    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change& a, const Change& b) { return a.device.id < b.device.id; });
    return changes;
}

}  // namespace midi_input::live
