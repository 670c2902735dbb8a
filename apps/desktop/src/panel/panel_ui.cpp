// The per-pass handle of the widget helpers and the probe tests read.

#include <imgui_internal.h>

#include "desktop/panel/ui.hpp"

namespace desktop::panel {
namespace {

bool has_part(std::string_view path, std::string_view part) {
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (path.substr(at, end - at) == part) return true;
        at = end + 1;
    }
    return false;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

}  // namespace

const Control* Probe::find(std::string_view label) const {
    for (const auto& c : controls)
        if (c.label == label) return &c;
    return nullptr;
}

const Control* Probe::find(std::string_view kind, std::string_view label) const {
    for (const auto& c : controls)
        if (c.kind == kind && c.label == label) return &c;
    return nullptr;
}

const Control* Probe::within(std::string_view scope, std::string_view kind) const {
    for (const auto& c : controls)
        if (c.kind == kind && has_part(c.path, scope)) return &c;
    return nullptr;
}

std::vector<const Control*> Probe::all(std::string_view kind) const {
    std::vector<const Control*> out;
    for (const auto& c : controls)
        if (c.kind == kind) out.push_back(&c);
    return out;
}

ImVec2 Ui::screen() const {
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    return ImVec2(d.x / scale, d.y / scale);
}

void Ui::report(std::string_view kind, std::string_view label, std::string_view hover) const {
    if (!probe) return;
    const ImGuiContext& g = *GImGui;
    report(kind, label, hover, g.LastItemData.Rect.Min, g.LastItemData.Rect.Max,
           (g.CurrentItemFlags & ImGuiItemFlags_Disabled) == 0);
    probe->controls.back().hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
}

void Ui::report(std::string_view kind, std::string_view label, std::string_view hover, ImVec2 min, ImVec2 max,
                bool enabled) const {
    if (!probe) return;
    probe->controls.push_back(Control{std::string(kind), joined(probe->scopes), std::string(label),
                                      std::string(hover), min, max, enabled});
}

Scope::Scope(Ui& ui, std::string_view name) : ui_(ui) {
    ImGui::PushID(name.data(), name.data() + name.size());
    if (ui_.probe) ui_.probe->scopes.emplace_back(name);
}

Scope::Scope(Ui& ui, std::string_view name, int index) : ui_(ui) {
    // One stack entry for the pair, so one PopID ends it.
    const ImGuiID seed = ImGui::GetID(name.data(), name.data() + name.size());
    ImGui::PushOverrideID(ImHashData(&index, sizeof index, seed));
    if (ui_.probe) ui_.probe->scopes.push_back(std::string(name) + "/" + std::to_string(index));
}

Scope::Scope(Ui& ui, int index) : ui_(ui) {
    ImGui::PushID(index);
    if (ui_.probe) ui_.probe->scopes.push_back(std::to_string(index));
}

Scope::~Scope() {
    ImGui::PopID();
    if (ui_.probe) ui_.probe->scopes.pop_back();
}

}  // namespace desktop::panel
