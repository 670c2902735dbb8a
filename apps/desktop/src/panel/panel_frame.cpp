// The panel as a whole: its GUI context, style and fonts, one pass of input,
// drawing and rendering, and the draw pass that places the top bar, the
// transport, the recording spot and the settings window.

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "desktop/log.hpp"
#include "desktop/panel/bar.hpp"
#include "desktop/panel/columns.hpp"
#include "desktop/panel/widgets.hpp"
#include "panel_gui.hpp"

namespace desktop::panel {
namespace {

constexpr const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// Latin-1, Latin Extended-A and B, Greek, Cyrillic, and the symbols the panel
// draws ("…", "↺"; "×" is Latin-1). Anything else shows as "?".
constexpr ImWchar kGlyphs[] = {0x0020, 0x00FF, 0x0100, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF,
                               0x2026, 0x2026, 0x21BA, 0x21BA, 0};

ImFont* add_font(ImGuiIO& io, const char* path, float points, float scale) {
    ImFontConfig config;
    config.OversampleH = 2;
    if (std::filesystem::exists(path)) {
        if (ImFont* f = io.Fonts->AddFontFromFileTTF(path, points * scale, &config, kGlyphs)) return f;
    }
    log::desktop()->warn("panel: font {} missing, using the toolkit's own", path);
    config.SizePixels = points * scale;
    return io.Fonts->AddFontDefault(&config);
}

// Areas of the bar and the transport: framed strips above everything else.
void strip_style(Ui& ui) {
    ImGui::PushStyleColor(ImGuiCol_WindowBg, palette::fill);
    ImGui::PushStyleColor(ImGuiCol_Border, palette::line);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, ui.pt(10));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ui.pt(10, 6));
}
void pop_strip_style() {
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
}

// The bar, the transport and the recording spot come and go with the pointer's
// motion: appearing, they must not take the focus, which would close an open
// list or picker and end the text edit under the user's hands.
constexpr ImGuiWindowFlags kArea = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoFocusOnAppearing;

bool pointer_over_window() {
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    const ImVec2 m = ImGui::GetIO().MousePos;
    return ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) ||
           (m.x >= pos.x && m.y >= pos.y && m.x < pos.x + size.x && m.y < pos.y + size.y);
}

// The windows the pass drew that take the pointer: the bar, the transport,
// the settings window, and the lists and pickers open in them.
Shown shown_windows() {
    Shown shown;
    for (ImGuiWindow* w : GImGui->Windows) {
        if (!w->Active || w->RootWindow != w || (w->Flags & ImGuiWindowFlags_NoMouseInputs)) continue;
        Shown::Area a;
        if (!w->Hidden) a.min = w->Pos, a.max = ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y);
        a.settings = std::string_view(w->RootWindowPopupTree->Name) == "settings";
        a.popup = (w->Flags & ImGuiWindowFlags_Popup) != 0;
        shown.areas.push_back(a);
    }
    return shown;
}

void report_window(Ui& ui, const char* name) {
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    ui.report("area", name, {}, pos, ImVec2(pos.x + size.x, pos.y + size.y), true);
}

void settings_content(Ui& ui, View& view, Inputs& inputs, std::optional<Action>& pending, bool to_export) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ui.pt(24, 16));
    const bool two = ui.screen().x >= 1100.0f;
    // A table even for one column: its cell bounds what the cards take as
    // "all the width available".
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(two ? ui.pt(12) : 0.0f, 0.0f));
    if (ImGui::BeginTable("columns", two ? 2 : 1, ImGuiTableFlags_SizingStretchSame | ImGuiTableFlags_NoPadOuterX)) {
        ImGui::TableNextColumn();
        std::optional<Action> from_session = session(ui, view, inputs, to_export ? "Export" : "");
        if (two) ImGui::TableNextColumn();
        std::optional<Action> from_look = look(ui, view);
        ImGui::EndTable();
        if (from_session) pending = std::move(from_session);
        if (from_look) pending = std::move(from_look);
    }
    ImGui::PopStyleVar(2);
}

}  // namespace

std::optional<Action> draw(Ui& ui, View& view, Inputs& inputs, BarFlags& flags) {
    std::optional<Action> pending;
    const ImVec2 screen = ui.screen();
    const ImVec2 display = ImGui::GetIO().DisplaySize;

    if (flags.bar_visible) {
        strip_style(ui);
        ImGui::SetNextWindowPos(ImVec2(display.x / 2, ui.pt(12)), ImGuiCond_Always, ImVec2(0.5f, 0.0f));
        if (ImGui::Begin("bar", nullptr, kArea)) {
            report_window(ui, "bar");
            Scope scope(ui, "bar");
            pending = bar(ui, view, flags);
            flags.keep_bar = pointer_over_window();
        }
        ImGui::End();
        if (view.transport) {
            ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y - ui.pt(12)), ImGuiCond_Always,
                                    ImVec2(0.5f, 1.0f));
            if (ImGui::Begin("transport", nullptr, kArea)) {
                report_window(ui, "transport");
                Scope scope(ui, "transport");
                const float seek = std::clamp(screen.x - 360.0f, 160.0f, 640.0f);
                if (auto a = transport_bar(ui, *view.transport, seek)) pending = std::move(a);
                if (pointer_over_window()) flags.keep_bar = true;
            }
            ImGui::End();
        }
        pop_strip_style();
    } else if (view.recording) {
        ImGui::SetNextWindowPos(ui.pt(12, 12), ImGuiCond_Always);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
        if (ImGui::Begin("record-dot", nullptr, kArea | ImGuiWindowFlags_NoInputs)) {
            report_window(ui, "record-dot");
            recording_spot(ui);
        }
        ImGui::End();
        ImGui::PopStyleColor();
        ImGui::PopStyleVar(2);
    }

    if (flags.open) {
        const float w = std::clamp(screen.x - 48.0f, 320.0f, 984.0f);
        const float h = std::max(screen.y - 48.0f, 200.0f);
        ImGui::SetNextWindowPos(ui.pt(24, 24), ImGuiCond_Always);
        ImGui::SetNextWindowSize(ui.pt(w, h), ImGuiCond_Always);
        // Behind the bar and the transport even when clicked; its content scrolls in a region of its own.
        constexpr ImGuiWindowFlags settings_flags =
            ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
            ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
            ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
        if (ImGui::Begin("settings", nullptr, settings_flags)) {
            report_window(ui, "settings");
            Scope scope(ui, "settings");
            // The content keeps clear of the bar's and the transport's
            // rectangles, shown or not: they appear with every pointer motion,
            // just when the user reaches for a control, and would cover it.
            const float strip = ImGui::GetFrameHeight() + ui.pt(2 * 6);  // a row of buttons in the strips' margins
            const float gap = ui.pt(8);
            const ImVec2 at = ImGui::GetCursorScreenPos();
            const float top = std::max(at.y, ui.pt(12) + strip + gap);
            float bottom = ImGui::GetWindowPos().y + ImGui::GetWindowHeight() - ImGui::GetStyle().WindowPadding.y;
            if (view.transport) bottom = std::min(bottom, display.y - ui.pt(12) - strip - gap);
            ImGui::SetCursorScreenPos(ImVec2(at.x, top));
            // On the window's own fill, not a second one.
            if (ImGui::BeginChild("content", ImVec2(0, std::max(bottom - top, ImGui::GetFrameHeight())), false,
                                  ImGuiWindowFlags_NoBackground)) {
                report_window(ui, "content");
                settings_content(ui, view, inputs, pending, flags.to_export);
            }
            ImGui::EndChild();
        }
        ImGui::End();
    }
    return pending;
}

void apply_style(ImGuiStyle& style, float scale) {
    style = ImGuiStyle();
    ImGui::StyleColorsDark(&style);
    style.ItemSpacing = ImVec2(8, 8);
    style.FramePadding = ImVec2(10, 5);  // buttons 10 x 5; a 14-point line makes widgets 24 high
    style.FrameRounding = 6;
    style.GrabRounding = 6;
    style.PopupRounding = 6;
    style.WindowRounding = 12;
    style.ChildRounding = 12;
    style.WindowBorderSize = 1;
    style.PopupBorderSize = 1;
    style.FrameBorderSize = 0;
    style.WindowPadding = ImVec2(12, 12);

    // Colours not set below stay the toolkit's dark ones. The slider handles
    // among them must: a slider writes its value over its handle in the text
    // colour, so a handle in that colour hides the value.
    ImVec4* c = style.Colors;
    const ImVec4 pressed = palette::accent_times(0.7f);
    c[ImGuiCol_Text] = palette::text;
    c[ImGuiCol_WindowBg] = palette::window;
    c[ImGuiCol_ChildBg] = palette::window;
    c[ImGuiCol_PopupBg] = palette::window;
    c[ImGuiCol_Border] = palette::line;
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    for (auto [rest, hovered, active] : {std::tuple{ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive},
                                         {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive},
                                         {ImGuiCol_Header, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive}}) {
        c[rest] = palette::line;
        c[hovered] = palette::hover;
        c[active] = pressed;
    }
    c[ImGuiCol_CheckMark] = palette::accent;
    c[ImGuiCol_TextSelectedBg] = palette::accent_times(0.45f);
    c[ImGuiCol_NavHighlight] = palette::accent;
    c[ImGuiCol_Separator] = palette::line;
    c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_TableBorderLight] = palette::line;
    c[ImGuiCol_TableBorderStrong] = palette::line;
    style.ScaleAllSizes(scale);
}

Gui::~Gui() {
    if (!context) return;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context);
    if (renderer) ImGui_ImplOpenGL3_Shutdown();
    if (window) ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(context);
    ImGui::SetCurrentContext(previous == context ? nullptr : previous);
}

Panel::Panel() = default;
Panel::Panel(Panel&&) noexcept = default;
Panel& Panel::operator=(Panel&&) noexcept = default;
Panel::~Panel() = default;

void Panel::set_up(GLFWwindow* window, float scale, bool renderer) {
    auto g = std::make_unique<Gui>();
    g->scale = scale > 0.0f ? scale : 1.0f;
    g->context = ImGui::CreateContext();
    CurrentContext current(g->context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    apply_style(ImGui::GetStyle(), g->scale);
    g->fonts.body = add_font(io, kSans, 14.0f, g->scale);
    g->fonts.heading = add_font(io, kSans, 19.0f, g->scale);
    g->fonts.small = add_font(io, kSans, 11.5f, g->scale);
    g->fonts.mono = add_font(io, kMono, 13.0f, g->scale);
    io.FontDefault = g->fonts.body;
    io.Fonts->Build();
    if (window) {
        // Without its own callbacks: the shell's handlers feed `feed`, so no
        // library replaces the shell's callbacks.
        ImGui_ImplGlfw_InitForOpenGL(window, false);
        g->window = window;
    }
    map_keys(io);
    if (renderer) g->renderer = ImGui_ImplOpenGL3_Init("#version 330 core");
    if (renderer && !g->renderer) log::desktop()->error("panel: the GUI renderer could not start");
    gui = std::move(g);
}

void Panel::set_screen(float width, float height) {
    if (gui) gui->screen = ImVec2(width, height);
}

void Panel::feed(const InputEvent& event) {
    if (!gui) return;
    gui->pointer_taken = gui->pointer.judge(event, open);
    // A notch the shell takes would scroll, a pass later, whatever the toolkit
    // still finds under the pointer (the window closed meanwhile).
    if (std::holds_alternative<Wheel>(event) && !gui->pointer_taken) return;
    gui->input.push(event);
}

bool Panel::queued() const { return gui && !gui->input.empty(); }
bool Panel::pointer_taken() const { return gui && gui->pointer_taken; }
bool Panel::wants_keyboard() const { return gui && gui->widget_held; }
bool Panel::keeps(const keys::Event& key) const {
    return gui && (gui->widget_held || (key.key == keys::Key::Escape && gui->pointer.popup(open)));
}

std::vector<keys::Event> Panel::take_presses() {
    if (!gui) return {};
    return std::exchange(gui->passed_on, {});
}

void Panel::frame(const std::function<void(Ui&)>& body, Probe* probe) {
    if (!gui) return;
    Gui& g = *gui;
    CurrentContext current(g.context);
    ImGuiIO& io = ImGui::GetIO();
    if (g.renderer) ImGui_ImplOpenGL3_NewFrame();
    if (g.window) {
        ImGui_ImplGlfw_NewFrame();
    } else {
        io.DisplaySize = g.screen;
        io.DisplayFramebufferScale = ImVec2(1, 1);
        io.DeltaTime = 1.0f / 60.0f;
    }
    g.input.apply(io, [&](const keys::Event& e) { return keeps(e); }, g.passed_on);
    ImGui::NewFrame();
    // Esc closes the list or picker on top (the toolkit does so only for
    // keyboard navigation, which is off); a field being typed into takes Esc
    // itself.
    if (GImGui->ActiveId == 0 && !GImGui->OpenPopupStack.empty() && ImGui::IsKeyPressedMap(ImGuiKey_Escape, false))
        ImGui::ClosePopupToLevel(GImGui->OpenPopupStack.Size - 1, true);
    if (probe) {
        probe->controls.clear();
        probe->scopes.clear();
    }
    Ui ui{g.fonts, g.scale, g.hex_texts, g.typing, probe};
    body(ui);
    ImGui::Render();
    g.hex_texts.prune();
    g.typing.prune();
    g.pointer.shown(shown_windows());
    // The toolkit's own flag tells how the pass began; keys that arrive now
    // meet the state it ended with.
    g.widget_held = GImGui->ActiveId != 0;
}

std::optional<Action> Panel::pass(View& view, BarFlags& flags, Probe* probe) {
    std::optional<Action> out;
    frame([&](Ui& ui) { out = draw(ui, view, inputs, flags); }, probe ? probe : this->probe);
    return out;
}

void Panel::render() {
    if (!gui || !gui->renderer) return;
    CurrentContext current(gui->context);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

}  // namespace desktop::panel
