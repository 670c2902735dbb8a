#pragma once
// What every piece of the panel draws with: the palette and sizes, the fonts,
// the per-pass handle `Ui` that each widget helper takes, and the probe that
// tests attach to see every control a pass drew.
//
// Dear ImGui keeps one current context per process; the panel makes its own
// current around each pass, so code below only runs inside a pass.

#include <imgui.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace desktop::panel {

// The panel palette, unmultiplied sRGB with alpha (the renderer blends into a
// premultiplied framebuffer, so the window fill lands as (18, 20, 26, 235)).
namespace palette {
inline ImVec4 rgb(int r, int g, int b, int a = 255) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); }
inline const ImVec4 fill = rgb(28, 31, 39);    // bar, transport, cards
inline const ImVec4 line = rgb(42, 46, 58);    // outlines, idle widgets, seek track
inline const ImVec4 hover = rgb(54, 59, 74);
inline const ImVec4 accent = rgb(97, 166, 255);
inline const ImVec4 text = rgb(230, 232, 239);
inline const ImVec4 recording = rgb(229, 59, 59);
inline const ImVec4 window = rgb(20, 22, 28, 235);
inline const ImVec4 small_text = rgb(158, 163, 181);
// The accent scaled in all four channels, as a straight colour.
inline ImVec4 accent_times(float k) { return ImVec4(accent.x, accent.y, accent.z, k); }
}  // namespace palette

// Sizes in logical points (multiplied by the content scale when drawn).
namespace size {
constexpr float slider_width = 170.0f;
constexpr float combo_width = 170.0f;
constexpr float interact_height = 22.0f;
constexpr float label_width = 168.0f;
}  // namespace size

// The text styles: heading 19, body and buttons 14, small 11.5, monospace 13.
struct Fonts {
    ImFont* heading = nullptr;
    ImFont* body = nullptr;
    ImFont* small = nullptr;
    ImFont* mono = nullptr;
};

// One control as a pass drew it.
struct Control {
    std::string kind;   // "button", "link", "slider", "check", "edit", "swatch", "reset", "seek", "text", "card", "area"
    std::string path;   // the scopes around it, joined by "/"
    std::string label;  // what it shows
    std::string hover;  // its hover text
    ImVec2 min, max;    // screen rectangle
    bool enabled = true;
    bool selected = false;  // drawn as the current choice
    bool hovered = false;   // the pointer is over it and nothing covers it (disabled or not)
    ImVec2 center() const { return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2); }
};

// Every control of one pass, in drawing order.
struct Probe {
    std::vector<Control> controls;
    std::vector<std::string> scopes;  // the current path while drawing

    // The first control with this label (and kind), or null.
    const Control* find(std::string_view label) const;
    const Control* find(std::string_view kind, std::string_view label) const;
    // The first control of a kind whose path has `scope` as one of its parts.
    const Control* within(std::string_view scope, std::string_view kind) const;
    std::vector<const Control*> all(std::string_view kind) const;
    // Whether any control shows this text (labels and texts alike).
    bool shows(std::string_view label) const { return find(label) != nullptr; }
};

// Per-id memory for what the toolkit cannot hold (its storage keeps no
// strings): an entry lives while its id is drawn in every pass and is dropped
// after a pass that did not draw it.
template <class T>
class PassMap {
public:
    T* find(ImGuiID id) {
        auto it = map_.find(id);
        if (it == map_.end()) return nullptr;
        touched_.insert(id);
        return &it->second;
    }
    T& put(ImGuiID id, T value) {
        touched_.insert(id);
        return map_[id] = std::move(value);
    }
    void erase(ImGuiID id) { map_.erase(id); }
    void prune() {
        std::erase_if(map_, [&](const auto& kv) { return !touched_.contains(kv.first); });
        touched_.clear();
    }
    std::size_t size() const { return map_.size(); }

private:
    std::unordered_map<ImGuiID, T> map_;
    std::unordered_set<ImGuiID> touched_;
};

// A slider's value field while the user types into it.
struct Typing {
    std::string text;
    std::string initial;  // what it showed when typing began (Esc returns to it)
};

// The handle every widget helper takes for one pass.
struct Ui {
    Fonts fonts;
    float scale = 1.0f;
    PassMap<std::string>& hex_texts;
    PassMap<Typing>& typing;
    Probe* probe = nullptr;

    float pt(float points) const { return points * scale; }
    ImVec2 pt(float x, float y) const { return ImVec2(x * scale, y * scale); }
    // The toolkit's whole display in logical points.
    ImVec2 screen() const;
    // Records the last item drawn, with its rectangle and enabled state.
    void report(std::string_view kind, std::string_view label, std::string_view hover = {}) const;
    void report(std::string_view kind, std::string_view label, std::string_view hover, ImVec2 min, ImVec2 max,
                bool enabled) const;
};

// An id scope (the toolkit's PushID) that the probe's paths show. User text
// never becomes a label: entries are scoped by their index or slug.
class Scope {
public:
    Scope(Ui& ui, std::string_view name);
    Scope(Ui& ui, std::string_view name, int index);  // ("stop", 2)
    Scope(Ui& ui, int index);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Ui& ui_;
};

}  // namespace desktop::panel
