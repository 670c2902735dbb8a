/*
 * Builds live-input error messages, lowers text for case-blind port-name matching, and keeps
 * auto-connections in step with the devices a MIDI source lists. lower decodes UTF-8 and lowers
 * each code point, using a UTF-8 locale when the system has one. AutoConnect stores its filter
 * already lowered, and refresh looks for it as a substring of each lowered device name. Each
 * refresh first disconnects connections whose device is no longer listed, then connects new
 * matching devices, and reports every change sorted by device id.
 */
#include "midi_input/live.hpp"

#include <algorithm>
#include <cwctype>
#include <locale.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace midi_input::live {

std::string LiveError::message() const {
    switch (kind_) {
        case Kind::Unavailable: return "MIDI system unavailable: " + detail_;
        case Kind::Connect: return "connecting to MIDI device: " + detail_;
        // A port-name filter from the environment is shown escaped.
        case Kind::Missing: return "MIDI device " + base::text::escaped(detail_) + " is no longer present";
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
    // ASCII is lowered without the locale, so 'A' (0x41) becomes 'a' (0x61) even when no UTF-8
    // locale exists.
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    const locale_t loc = utf8_locale();
    if (!loc) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}


}  // namespace

std::string lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t c = 0;
        const std::size_t len = base::utf8::decode(text, c);
        if (len == 0) {
            // Not a character (overlong, surrogate, past U+10FFFF, cut short): kept as it is.
            out += text.front();
            text.remove_prefix(1);
            continue;
        }
        base::utf8::append(out, lower_code_point(c));
        text.remove_prefix(len);
    }
    return out;
}

AutoConnect::AutoConnect(std::optional<std::string> f) {
    if (f) {
        std::string l = lower(*f);
        // A filter that is empty is dropped, so every device matches.
        if (!l.empty()) filter = std::move(l);
    }
}

std::vector<Change> AutoConnect::refresh(MidiSource& source) {
    const std::vector<Device> current = source.devices();
    std::vector<Change> changes;

    // erase returns the next element, which keeps the loop valid while dropping connections whose
    // device disappeared.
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

    // Stable, so changes with equal ids keep the order they were found in, with disconnections
    // before connections.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change& a, const Change& b) { return a.device.id < b.device.id; });
    return changes;
}

}  // namespace midi_input::live
