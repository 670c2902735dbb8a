// The row widgets and the card frame.

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "desktop/panel/widgets.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace desktop::panel {
namespace {

constexpr const char* kResetMark = "↺";

// A text the toolkit prints literally even where it expects a format.
std::string literal(std::string_view s) {
    std::string out;
    for (char c : s) {
        out += c;
        // Each '%' is doubled, so "50 %" becomes "50 %%", which a printf-style format prints back
        // as "50 %".
        if (c == '%') out += '%';
    }
    return out;
}

// The part of a label the toolkit shows (before any "##").
std::string_view visible(const char* label) {
    // For "Gain##2" this gives "Gain"; with no "##", find returns npos and the whole label is
    // kept.
    std::string_view s(label);
    return s.substr(0, s.find("##"));
}

// A negative decimals value means the default of three places.
int shown_decimals(const SliderSpec& spec) { return spec.decimals < 0 ? 3 : spec.decimals; }

// A custom text function, when given, replaces both the number and the suffix; otherwise 0.5 with
// two decimals and suffix " s" reads "0.50 s".
std::string value_text(double v, const SliderSpec& spec) {
    if (spec.text) return spec.text(v);
    return fmt::format("{:.{}f}{}", v, shown_decimals(spec), spec.suffix);
}

// Same text as value_text but without the suffix, so the typed field starts with a number that
// read_number can read back.
std::string edit_text(double v, const SliderSpec& spec) {
    if (spec.text) return spec.text(v);
    return fmt::format("{:.{}f}", v, shown_decimals(spec));
}

// Blanks around the text are trimmed; text that does not parse, infinities and NaN all give no
// value.
std::optional<double> read_number(std::string_view typed) {
    const auto v = base::number::parse_f64(base::text::trim(typed));
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// A value the user gave, clamped to the range and rounded to the step (whole
// numbers, or what the text with the row's decimals reads).
double kept(double v, const SliderSpec& spec) {
    // The clamp comes first, so the rounding below never leaves the range's grid unless min or max
    // are themselves off it.
    v = std::clamp(v, spec.min, spec.max);
    if (spec.integer) return std::round(v);
    if (spec.decimals >= 0) {
        // Rounding goes through the shown text so the stored value equals what the row prints:
        // 0.1234 with two decimals formats to "0.12" and is read back as 0.12; if that read fails,
        // the clamped value is kept.
        if (auto r = base::number::parse_f64(fmt::format("{:.{}f}", v, spec.decimals))) return *r;
    }
    return v;
}

// The note slider's text: the number clamped to 0..255 (not a number as 0), truncated.
std::string note_of(double v) {
    if (std::isnan(v)) v = 0;
    // The cast truncates, so 60.7 gives note 60.
    return note_text(static_cast<int>(std::clamp(v, 0.0, 255.0)));
}

}  // namespace

// ---------------------------------------------------------------- text and buttons

void text(Ui& ui, std::string_view t) {
    ImGui::TextUnformatted(t.data(), t.data() + t.size());
    // The report comes after the item so the probe reads this text's rect.
    ui.report("text", t);
}

// Returns views into text, so text must outlive the result; it splits at each '\n' first and then
// wraps each paragraph, so empty text gives one empty line and a trailing '\n' an empty last line.
std::vector<std::string_view> wrap_lines(std::string_view text, float width,
                                         const std::function<float(std::string_view)>& measure) {
    // The end of the character that starts at `at` (a byte that starts none counts as one).
    const auto next = [](std::string_view s, std::size_t at) {
        char32_t cp;
        return at + std::max<std::size_t>(base::utf8::decode(s.substr(at), cp), 1);
    };
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        // Example: if ten characters fit and rest is "hello big world", the blanks at 5 and 9 both
        // fit, so the line is "hello big" and "world" follows.
        std::string_view rest = text.substr(start, end - start);
        do {
            std::size_t cut = rest.size();
            if (measure(rest) > width) {
                // The last blank before which the line still fits, past the leading ones.
                const std::size_t lead = std::min(rest.find_first_not_of(' '), rest.size());
                cut = 0;
                // Blanks are tried left to right and the loop stops at the first prefix that is
                // too wide, so cut holds the last blank that still fits.
                for (std::size_t b = rest.find(' ', lead); b != std::string_view::npos && measure(rest.substr(0, b)) <= width;
                     b = rest.find(' ', b + 1))
                    cut = b;
                while (cut > lead && rest[cut - 1] == ' ') --cut;
                if (cut == 0) {
                    // No blank fits: the word is cut where it reaches the edge,
                    // after one character at least.
                    cut = next(rest, 0);
                    // Steps go by whole UTF-8 characters, so a multibyte character is never split
                    // across lines.
                    for (std::size_t n = next(rest, cut); cut < rest.size() && measure(rest.substr(0, n)) <= width;
                         n = next(rest, n))
                        cut = n;
                }
            }
            lines.push_back(rest.substr(0, cut));
            rest.remove_prefix(cut);
            // The blanks at the break are dropped, so the next line starts at a word.
            rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        } while (!rest.empty());
        // The last paragraph has no '\n' after it, so end reaching the text's size is the only
        // exit.
        if (end == text.size()) return lines;
        start = end + 1;
    }
}

namespace {

// Text wrapped at blanks to the width left on the line, as one item. The
// toolkit's own wrapping also breaks after punctuation, which starts lines
// with a semicolon or a closing quote.
void wrapped_text(std::string_view t) {
    // Widths are measured in the current font, so a pushed font must be active before this runs.
    const auto width = [](std::string_view s) { return ImGui::CalcTextSize(s.data(), s.data() + s.size(), false).x; };
    const auto lines = wrap_lines(t, ImGui::GetContentRegionAvail().x, width);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    ImGui::TextUnformatted(joined.data(), joined.data() + joined.size());
}

}  // namespace

void small(Ui& ui, std::string_view t) {
    // The font and colour are pushed before measuring and drawing and popped in reverse order; the
    // report after the pops still reads this item's rect.
    ImGui::PushFont(ui.fonts.small);
    ImGui::PushStyleColor(ImGuiCol_Text, palette::small_text);
    wrapped_text(t);
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ui.report("text", t);
}

void hover_text(std::string_view hover) {
    // It tests the last item, so it must follow that item directly; AllowWhenDisabled lets a
    // disabled control still show why it is off.
    if (hover.empty() || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(hover.data(), hover.data() + hover.size());
    ImGui::EndTooltip();
}

bool button(Ui& ui, const char* label, std::string_view hover, bool enabled) {
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::Button(label);
    // Reported inside the disabled block, so the probe records enabled as false for a disabled
    // button.
    ui.report("button", visible(label), hover);
    ImGui::EndDisabled();
    hover_text(hover);
    // A disabled button reports no click even when the toolkit's return value is true.
    return clicked && enabled;
}

bool entry_button(Ui& ui, std::string_view t, std::string_view hover, bool frameless, bool selected) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const char* begin = t.data();
    const char* end = t.data() + t.size();
    const ImVec2 text_size = ImGui::CalcTextSize(begin, end, false);  // "##" is text here
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 size(text_size.x + style.FramePadding.x * 2, ImGui::GetFrameHeight());
    // The frame and text are drawn by hand over an invisible button; every entry uses the id
    // "##entry", so the enclosing Scope is what keeps entries apart.
    const bool clicked = ImGui::InvisibleButton("##entry", size);
    const bool hovered = ImGui::IsItemHovered(), active = ImGui::IsItemActive();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 max(pos.x + size.x, pos.y + size.y);
    // A frameless entry gets a fill only while hovered or selected; a selected one not under the
    // mouse uses the selection colour and gets an accent outline.
    if (!frameless || hovered || selected) {
        const ImGuiCol fill = active ? ImGuiCol_ButtonActive : hovered ? ImGuiCol_ButtonHovered : ImGuiCol_Button;
        dl->AddRectFilled(pos, max, ImGui::GetColorU32(selected && !hovered ? ImGuiCol_TextSelectedBg : fill),
                          style.FrameRounding);
    }
    if (selected) dl->AddRect(pos, max, ImGui::GetColorU32(palette::accent), style.FrameRounding, 0, 1.0f);
    dl->AddText(ImVec2(pos.x + style.FramePadding.x, pos.y + (size.y - text_size.y) / 2),
                ImGui::GetColorU32(ImGuiCol_Text), begin, end);
    ui.report("button", t, hover);
    // The flag goes on the control that report just appended.
    if (ui.probe && selected) ui.probe->controls.back().selected = true;
    hover_text(hover);
    return clicked;
}

bool switch_box(Ui& ui, const char* label, bool& value, std::string_view hover) {
    // The Scope keyed on the label gives each switch its own ID and probe path segment.
    Scope scope(ui, label);
    bool v = value;
    const bool clicked = ImGui::Checkbox(label, &v);
    // The caller's value is written only on a click, through a copy.
    if (clicked) value = v;
    ui.report("check", visible(label), hover);
    hover_text(hover);
    return clicked;
}

bool small_button(Ui& ui, const char* label, std::string_view hover, bool enabled) {
    ImGui::PushFont(ui.fonts.small);
    // Small text, but the frame keeps the 22-point height of every control.
    const float pad_y = std::max((ui.pt(size::interact_height) - ImGui::GetFontSize()) / 2, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, pad_y));
    const bool clicked = button(ui, label, hover, enabled);
    ImGui::PopStyleVar();
    ImGui::PopFont();
    return clicked;
}

bool link(Ui& ui, std::string_view t, std::string_view hover) {
    const char* begin = t.data();
    const char* end = t.data() + t.size();
    const ImVec2 text_size = ImGui::CalcTextSize(begin, end, false);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float height = ImGui::GetFrameHeight();
    // The width is kept at least 1 so an empty text still gives the invisible button a nonzero
    // size.
    const bool clicked = ImGui::InvisibleButton("##link", ImVec2(std::max(text_size.x, 1.0f), height));
    const ImU32 colour = ImGui::GetColorU32(palette::accent);
    const ImVec2 at(pos.x, pos.y + (height - text_size.y) / 2);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddText(at, colour, begin, end);
    // The underline is drawn under the text only while hovered.
    if (ImGui::IsItemHovered())
        dl->AddLine(ImVec2(at.x, at.y + text_size.y), ImVec2(at.x + text_size.x, at.y + text_size.y), colour, 1.0f);
    ui.report("link", t, hover);
    hover_text(hover);
    return clicked;
}

float field_width(Ui& ui, float width, const char* hint) {
    if (!hint) return width;
    // The hint's pixel width is divided by the scale to get points, so a field is never narrower
    // than its hint: a 136-pixel hint at scale 2 makes a 60-point field 68 points wide.
    return std::max(width, (ImGui::CalcTextSize(hint).x + 2 * ImGui::GetStyle().FramePadding.x) / ui.scale);
}

bool text_field(Ui& ui, const char* id, std::string& text, float width, const char* hint) {
    ImGui::SetNextItemWidth(ui.pt(field_width(ui, width, hint)));
    const bool changed = hint ? ImGui::InputTextWithHint(id, hint, &text) : ImGui::InputText(id, &text);
    // The probe records the current text as the label and the hint as the hover text.
    ui.report("edit", text, hint ? hint : "");
    return changed;
}

void wrapped(Ui& ui, std::string_view t) {
    wrapped_text(t);
    ui.report("text", t);
}

bool text_entry(Ui& ui, const char* id, std::string& text, const char* hint, float width) {
    text_field(ui, id, text, width, hint);
    // The field lets go of the keyboard on Enter in the same pass it sees the key.
    const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                       ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
    // A click elsewhere also deactivates the field, but only Enter in the same pass makes this
    // return true.
    return ImGui::IsItemDeactivated() && enter;
}

// right_ is the screen x of the content region's right edge when the Flow is made; later items
// wrap against it.
Flow::Flow(Ui& ui) : ui_(ui), right_(ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x) {}

void Flow::place(float width) {
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    // An item joins the previous line only if it ends at or before right_ after the item spacing;
    // the first never does. Example: right_ 500, last end 400, gap 8, width 100 gives 508, so the
    // item starts a new line.
    if (!first_ && last_right_ + gap + width <= right_) ImGui::SameLine(0.0f, gap);
    first_ = false;
    // The item's right end is recorded before it is drawn, from the cursor where it will start.
    last_right_ = ImGui::GetCursorScreenPos().x + width;
}

void Flow::small(std::string_view t) {
    ImGui::PushFont(ui_.fonts.small);
    // The width is measured in the small font, since panel::small draws in it.
    const float width = ImGui::CalcTextSize(t.data(), t.data() + t.size(), false).x;
    ImGui::PopFont();
    place(width);
    // The text is lowered to frame-padding height so it lines up with the buttons placed beside
    // it.
    ImGui::AlignTextToFramePadding();
    panel::small(ui_, t);
}

bool Flow::small_button(const char* label, std::string_view hover) {
    ImGui::PushFont(ui_.fonts.small);
    // Text after "##" is hidden here, matching the width the button itself will take.
    const float width = ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::PopFont();
    place(width);
    return panel::small_button(ui_, label, hover);
}

bool Flow::link(std::string_view t, std::string_view hover) {
    place(std::max(ImGui::CalcTextSize(t.data(), t.data() + t.size(), false).x, 1.0f));
    return panel::link(ui_, t, hover);
}

bool Flow::entry(std::string_view t, std::string_view hover, bool frameless, bool selected) {
    place(ImGui::CalcTextSize(t.data(), t.data() + t.size(), false).x + ImGui::GetStyle().FramePadding.x * 2);
    return entry_button(ui_, t, hover, frameless, selected);
}

bool reset_button(Ui& ui, bool show, std::string_view hover) {
    // The button always goes on the row's line; when hidden, a dummy of the same size holds its
    // place so the row does not shift as the value changes.
    ImGui::SameLine();
    const ImVec2 size(ui.pt(size::interact_height), ImGui::GetFrameHeight());
    if (!show) {
        ImGui::Dummy(size);
        return false;
    }
    // Zero horizontal padding lets the mark fit in the square width.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, ImGui::GetStyle().FramePadding.y));
    const bool clicked = ImGui::Button("↺##reset", size);
    ImGui::PopStyleVar();
    // Only a shown button is reported to the probe.
    ui.report("reset", kResetMark, hover);
    hover_text(hover);
    return clicked;
}

void space(Ui& ui, float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ui.pt(points)); }

void recording_spot(Ui& ui) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The dummy reserves a 12-point square, and the circle is drawn centred in it with half that
    // as radius.
    const float side = ui.pt(12);
    ImGui::Dummy(ImVec2(side, side));
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(pos.x + side / 2, pos.y + side / 2), ui.pt(6),
                                                ImGui::GetColorU32(palette::recording), 24);
    ui.report("spot", "recording");
}

// ---------------------------------------------------------------- rows

void row_label(Ui& ui, const char* label, const char* hover) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 size = ImGui::CalcTextSize(label);
    // The label takes its own width, up to the label column's width.
    const float width = std::min(size.x, ui.pt(size::label_width));
    const float height = ImGui::GetFrameHeight();
    ImGui::Dummy(ImVec2(width, height));
    const float y = pos.y + (height - size.y) / 2;
    // Text wider than the column is cut with an ellipsis, and it is centred vertically in the
    // frame height; the probe still gets the full label.
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), ImVec2(pos.x, y), ImVec2(pos.x + width, y + size.y),
                              pos.x + width, pos.x + width, label, nullptr, &size);
    ui.report("label", label, hover);
    hover_text(hover);
}

std::optional<double> slider(Ui& ui, const char* id, double value, const SliderSpec& spec) {
    ImGuiContext& g = *GImGui;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiID item = window->GetID(id);
    const float width = ImGui::CalcItemWidth();
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, ImVec2(pos.x + width, pos.y + ImGui::GetFrameHeight()));
    const bool enabled = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;

    // Ctrl+click types a value into the field, as the toolkit's own sliders do;
    // the text is read only when typing ends, so a half-typed value never lands.
    Typing* typing = ui.typing.find(item);
    // Typing starts only on a Ctrl+click over the slider's rect in the hovered window, when the
    // slider is enabled and not being dragged; the text and its initial copy start equal.
    if (!typing && enabled && g.ActiveId != item && g.IO.KeyCtrl && g.IO.MouseClicked[0] &&
        ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(bb.Min, bb.Max)) {
        const std::string t = edit_text(value, spec);
        typing = &ui.typing.put(item, Typing{t, t});
    }
    if (typing) {
        ImGui::ItemSize(bb, g.Style.FramePadding.y);
        // The field is registered by hand; if the item is clipped, nothing is returned and the
        // typing entry stays for a later pass.
        if (!ImGui::ItemAdd(bb, item, &bb)) return std::nullopt;
        char buf[128];
        // The fixed buffer holds at most 127 bytes of text; a longer text is cut short.
        std::snprintf(buf, sizeof buf, "%s", typing->text.c_str());
        ImGui::TempInputText(bb, item, id, buf, sizeof buf, ImGuiInputTextFlags_AutoSelectAll);
        typing->text = buf;
        ui.report("edit", typing->text);
        // While the field is active, no value is returned.
        if (g.ActiveId == item) return std::nullopt;
        // Enter or a click elsewhere ends typing; Esc has put the first text back.
        const Typing done = std::move(*typing);
        // The entry is moved out first, since erasing it would drop the object the pointer refers
        // to.
        ui.typing.erase(item);
        // Leaving the field unchanged returns nothing, so a Ctrl+click without typing does not
        // clamp or round the value.
        if (done.text == done.initial) return std::nullopt;
        // A custom parser, such as note names, replaces the plain number reading.
        const auto v = spec.parse ? spec.parse(done.text) : read_number(done.text);
        if (!v || !std::isfinite(*v)) return std::nullopt;
        return kept(*v, spec);
    }

    // NaN shows the handle at the low end; the label below uses the unclamped value, so an
    // out-of-range value still prints as it is.
    const double shown = std::isnan(value) ? spec.min : std::clamp(value, spec.min, spec.max);
    double v = shown;
    const std::string label = value_text(value, spec);
    // The rail fills from the low end to the handle: drawn under the slider.
    ImDrawList* dl = window->DrawList;
    // The slider goes into channel 1 with a transparent frame; the background and fill are drawn
    // afterwards into channel 0, once the new value and hover state are known, and the merge puts
    // them under the slider.
    ImDrawListSplitter split;
    split.Split(dl, 2);
    split.SetCurrentChannel(dl, 1);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
    const bool changed = ImGui::SliderScalar(id, ImGuiDataType_Double, &v, &spec.min, &spec.max,
                                             literal(label).c_str(), ImGuiSliderFlags_NoInput);
    ImGui::PopStyleColor(3);
    const bool hovered = ImGui::IsItemHovered();
    ui.report("slider", label);
    split.SetCurrentChannel(dl, 0);
    const ImGuiCol bg = g.ActiveId == item ? ImGuiCol_FrameBgActive : hovered ? ImGuiCol_FrameBgHovered : ImGuiCol_FrameBg;
    const float rounding = g.Style.FrameRounding;
    dl->AddRectFilled(bb.Min, bb.Max, ImGui::GetColorU32(bg), rounding);
    // An empty or inverted range draws no fill, which also avoids dividing by zero.
    if (spec.max > spec.min) {
        const double t = (std::clamp(v, spec.min, spec.max) - spec.min) / (spec.max - spec.min);
        const float pad = 2.0f;  // the toolkit's grab padding
        float grab = g.Style.GrabMinSize;
        // For whole-number sliders the grab is one step wide, but not below the style's minimum:
        // 196 pixels over 0..127 gives about 1.5, so the minimum wins.
        if (spec.integer) grab = std::max(static_cast<float>((width - 2 * pad) / (spec.max - spec.min + 1)), grab);
        // x is the grab's centre: t 0.5, width 200 and grab 10 give min.x + 2 + 5 + 93 = min.x +
        // 100.
        const float x = bb.Min.x + pad + grab / 2 + static_cast<float>(t) * (width - 2 * pad - grab);
        dl->AddRectFilled(bb.Min, ImVec2(x, bb.Max.y), ImGui::GetColorU32(ImGuiCol_TextSelectedBg), rounding,
                          ImDrawFlags_RoundCornersLeft);
    }
    split.Merge(dl);
    if (!changed) return std::nullopt;
    // Only a drag returns a value, and it is clamped and rounded like a typed one.
    return kept(v, spec);
}

void slider_row(Ui& ui, const char* label, const char* hover, float& value, float def, float min, float max,
                int decimals, const char* suffix) {
    row(ui, label, hover, [&] {
        ImGui::SetNextItemWidth(ui.pt(size::slider_width));
        const SliderSpec spec{min, max, decimals, suffix};
        if (auto v = slider(ui, "##value", value, spec)) value = static_cast<float>(*v);
        // A difference under 0.0001 counts as the default, so float rounding does not leave the
        // reset button showing.
        const bool differs = std::fabs(static_cast<double>(value) - def) > 0.0001;
        if (reset_button(ui, differs, slider_reset_text(def, decimals, suffix))) value = def;
    });
}

void percent_row(Ui& ui, const char* label, const char* hover, float& value, float def, float max) {
    row(ui, label, hover, [&] {
        ImGui::SetNextItemWidth(ui.pt(size::slider_width));
        // The value is stored as a fraction and shown as a whole percent: 0.25 shows as 25 %, and
        // a slider result of 40 stores 0.4.
        const SliderSpec spec{0.0, static_cast<double>(max * 100.0f), 0, " %"};
        if (auto p = slider(ui, "##percent", value * 100.0f, spec)) value = static_cast<float>(*p) / 100.0f;
        const bool differs = std::fabs(static_cast<double>(value) - def) > 0.0001;
        if (reset_button(ui, differs, "Reset to " + percent_text(def) + " %")) value = def;
    });
}

void vary_row(Ui& ui, const char* key, float& value, const char* hover, float def) {
    // Keying the scope on key lets several rows all labelled "Vary" keep distinct IDs and probe
    // paths.
    Scope scope(ui, key);
    ImGui::Dummy(ImVec2(ui.pt(18), ImGui::GetFrameHeight()));
    ImGui::SameLine(0, 0);  // the indent is the space alone, without the item spacing
    percent_row(ui, "Vary", hover, value, def, 1.0f);
}

void checkbox_row(Ui& ui, const char* label, bool& value, bool def, const char* hover) {
    Scope scope(ui, label);
    bool v = value;
    // The caller's value is written only when the checkbox reports a click.
    if (ImGui::Checkbox(label, &v)) value = v;
    ui.report("check", visible(label), hover);
    hover_text(hover);
    if (reset_button(ui, value != def, fmt::format("Reset to {}", def ? "on" : "off"))) value = def;
}

bool pitch_slider(Ui& ui, std::uint8_t& value) {
    // The slider runs over 0..127 in whole steps, with note names both for its text and for typed
    // input.
    const SliderSpec spec{0.0, 127.0, 0, {}, true, &note_of, &parse_note_name};
    ImGui::SetNextItemWidth(ui.pt(size::slider_width));
    const auto v = slider(ui, "##note", value, spec);
    // kept has clamped and rounded the value into 0..127, so the cast is exact; a drag that stays
    // on the same note returns false.
    if (!v || static_cast<std::uint8_t>(*v) == value) return false;
    value = static_cast<std::uint8_t>(*v);
    return true;
}

bool key_row(Ui& ui, const char* label, const char* hover, std::uint8_t& value, std::uint8_t def) {
    return row(ui, label, hover, [&] {
        bool changed = pitch_slider(ui, value);
        // A reset also counts as a change, so the caller sees edits from either control.
        if (reset_button(ui, value != def, "Reset to " + note_text(def))) {
            value = def;
            changed = true;
        }
        return changed;
    });
}

namespace {

void swatch_body(Ui& ui, themes::rgba::Rgba& colour, const themes::rgba::Rgba& base) {
    // Each channel is quantised to 8 bits, with NaN as 0: 0.5 becomes round(127.5) = 128, then
    // 128/255. Picker edits therefore store only multiples of 1/255.
    const auto byte = [](float c) { return std::isnan(c) ? 0.0f : std::round(std::clamp(c, 0.0f, 1.0f) * 255.0f); };
    float rgba[4] = {byte(colour.r) / 255.0f, byte(colour.g) / 255.0f, byte(colour.b) / 255.0f,
                     byte(colour.a) / 255.0f};
    const float font = ImGui::GetFontSize();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(ImGui::GetStyle().FramePadding.x, std::max((ui.pt(22) - font) / 2, 0.0f)));
    constexpr ImGuiColorEditFlags flags = ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel |
                                          ImGuiColorEditFlags_AlphaBar | ImGuiColorEditFlags_AlphaPreviewHalf |
                                          ImGuiColorEditFlags_Uint8;
    if (ImGui::ColorEdit4("##colour", rgba, flags)) {
        colour = {byte(rgba[0]) / 255.0f, byte(rgba[1]) / 255.0f, byte(rgba[2]) / 255.0f, byte(rgba[3]) / 255.0f};
    }
    ImGui::PopStyleVar();
    ui.report("swatch", hex_text(colour));
    if (ui.probe) {
        // The picker while it is open (the toolkit names it "picker" inside the button's id).
        const ImGuiID picker = ImHashStr("picker", 0, ImGui::GetID("##colour"));
        // Each open popup with the picker's ID and a window is reported with that window's rect.
        for (const ImGuiPopupData& p : GImGui->OpenPopupStack)
            if (p.PopupId == picker && p.Window)
                ui.report("popup", "picker", {}, p.Window->Pos,
                          ImVec2(p.Window->Pos.x + p.Window->Size.x, p.Window->Pos.y + p.Window->Size.y), true);
    }

    ImGui::SameLine();
    const ImGuiID hex_id = ImGui::GetID("##hex");
    // The hex text is kept per ID across passes, so typing survives from one pass to the next.
    std::string* hex = ui.hex_texts.find(hex_id);
    if (!hex) hex = &ui.hex_texts.put(hex_id, hex_text(colour));
    ImGui::SetNextItemWidth(ui.pt(78));
    if (ImGui::InputText("##hex", hex)) {
        // Only text that parses changes the colour; the current alpha is passed along to the
        // parser.
        if (auto c = parse_hex(*hex, colour.a)) colour = *c;
    }
    // Out of the field, the text follows the colour: a half-typed text goes,
    // and a colour set by the picker or a reset shows at once.
    if (!ImGui::IsItemActive()) *hex = hex_text(colour);
    ui.report("edit", *hex);

    // The comparison is exact, and unlike reset_button no placeholder is drawn when the colour
    // already matches.
    const bool same = colour.r == base.r && colour.g == base.g && colour.b == base.b && colour.a == base.a;
    if (!same && reset_button(ui, true, "Reset to the preset's colour")) colour = base;
}

}  // namespace

void swatch(Ui& ui, std::string_view id, themes::rgba::Rgba& colour, const themes::rgba::Rgba& base) {
    // The scope gives each swatch its own IDs for "##colour" and "##hex" and its own probe path.
    Scope scope(ui, id);
    swatch_body(ui, colour, base);
}

void swatch(Ui& ui, std::string_view id, int index, themes::rgba::Rgba& colour, const themes::rgba::Rgba& base) {
    // The pair scope keeps swatches that share an id but differ by index apart.
    Scope scope(ui, id, index);
    swatch_body(ui, colour, base);
}

// ---------------------------------------------------------------- card

CardFrame::CardFrame(Ui& ui, const char* title, bool modified, bool& reset)
    : ui_(ui), scope_(ui, title), title_(title) {
    // The constructor opens a group inset by 16 points and routes drawing to channel 1; the
    // destructor closes it and draws the card under it in channel 0, so each push here has its pop
    // there.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    start_ = window->DC.CursorPos;
    width_ = ImGui::GetContentRegionAvail().x;
    const float pad = ui.pt(16);
    splitter_.Split(window->DrawList, 2);
    splitter_.SetCurrentChannel(window->DrawList, 1);
    // The body's "all the width available" ends at the card's inner edge.
    work_right_ = window->WorkRect.Max.x;
    window->WorkRect.Max.x = start_.x + width_ - pad;
    ImGui::SetCursorScreenPos(ImVec2(start_.x + pad, start_.y + pad));
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ui.pt(8, 8));

    ImGui::PushFont(ui.fonts.heading);
    ImGui::TextUnformatted(title);
    ImGui::PopFont();
    if (modified) {
        // The title is lowercased in ASCII for the hover text: "Reverb" gives "Reset every reverb
        // setting to the preset".
        std::string lower = title;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const std::string hover = fmt::format("Reset every {} setting to the preset", lower);
        ImGui::SameLine();
        const float w = ImGui::CalcTextSize(kResetMark).x + ImGui::GetStyle().FramePadding.x * 2;
        // The button is moved so its right edge meets the card's inner right edge.
        ImGui::SetCursorScreenPos(ImVec2(window->WorkRect.Max.x - w, ImGui::GetCursorScreenPos().y));
        // reset is only ever set to true here, never cleared.
        if (ImGui::Button("↺##card")) reset = true;
        ui.report("reset", kResetMark, hover);
        hover_text(hover);
    }
    space(ui, 2);
}

CardFrame::~CardFrame() {
    // Pops run in reverse order of the constructor's pushes.
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // The window's work rect goes back to the value saved before the card narrowed it.
    window->WorkRect.Max.x = work_right_;
    // The card ends 16 points below the group's bottom edge, matching the top inset.
    const ImVec2 end(start_.x + width_, ImGui::GetItemRectMax().y + ui_.pt(16));
    splitter_.SetCurrentChannel(window->DrawList, 0);
    // The fill and outline are drawn into channel 0, so after the merge they sit under the content
    // drawn earlier.
    window->DrawList->AddRectFilled(start_, end, ImGui::GetColorU32(palette::fill), ui_.pt(10));
    window->DrawList->AddRect(start_, end, ImGui::GetColorU32(palette::line), ui_.pt(10), 0, 1.0f);
    splitter_.Merge(window->DrawList);
    ImGui::SetCursorScreenPos(start_);
    // The cursor returns to the card's top left, and a dummy of the full card size advances the
    // layout past the card.
    ImGui::Dummy(ImVec2(width_, end.y - start_.y));
    ui_.report("card", title_, {}, start_, end, true);
}

}  // namespace desktop::panel
