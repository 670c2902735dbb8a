#pragma once
// The row widgets every card is built from, the card frame, and the two
// parsers behind typed notes and colours.
//
// Rows edit the value they are handed in place and never emit an action. A
// value that differs from its default shows "↺" after the control; pressing it
// puts the default back. A slider writes only in a pass where the user changed
// it (a drag, or typed text that reads as a finite number): the value is then
// clamped to the range and rounded to the row's step. A value that is only
// drawn stays stored exactly as it is, even out of range or with more digits
// than shown.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/panel/ui.hpp"
#include "themes/rgba.hpp"

namespace desktop::panel {

// ---------------------------------------------------------------- text and buttons

// Body text, drawn unformatted (user text is safe here).
void text(Ui& ui, std::string_view text);
// Small grey text wrapping to the available width (see `wrap_lines`).
void small(Ui& ui, std::string_view text);
// The lines `text` wraps into at `width` (as `measure` gives a piece's
// width): each line ends at its text's line breaks, else at the last blank
// before which it fits; a word wider than a line is cut where it reaches the
// edge, between characters. The blanks at a break are dropped.
std::vector<std::string_view> wrap_lines(std::string_view text, float width,
                                         const std::function<float(std::string_view)>& measure);
// Shows `hover` as the tooltip of the last item while the pointer rests on it.
void hover_text(std::string_view hover);
// A button with hover text; greyed and inert unless `enabled`. True when clicked.
bool button(Ui& ui, const char* label, std::string_view hover = {}, bool enabled = true);
// A button showing user text (a file or preset name) whole and unformatted;
// its id is the enclosing scope's, so wrap each entry in `Scope(ui, index)`.
// Frameless entries draw only their text until hovered; `selected` ones are
// framed in the accent. True when clicked.
bool entry_button(Ui& ui, std::string_view text, std::string_view hover = {}, bool frameless = false,
                  bool selected = false);
// A check box for a setting that has no reset mark. True when clicked.
bool switch_box(Ui& ui, const char* label, bool& value, std::string_view hover);
// A single-line text entry over `text`, `field_width` wide, showing `hint`
// (when given) while empty. True when the text changed in this pass. The
// probe reports it as "edit" with the text as label and the hint as hover.
bool text_field(Ui& ui, const char* id, std::string& text, float width, const char* hint = nullptr);
// The width in points of a text field asked to be `width` points wide: wider
// where its hint needs more to show whole.
float field_width(Ui& ui, float width, const char* hint);
// A button in the small text style, still 22 points high.
bool small_button(Ui& ui, const char* label, std::string_view hover = {}, bool enabled = true);
// User text (a file name) drawn whole in the accent colour and underlined
// while hovered; its id is the enclosing scope's. True when clicked.
bool link(Ui& ui, std::string_view text, std::string_view hover = {});
// Body text wrapping at the available width like `small` (user text is safe here).
void wrapped(Ui& ui, std::string_view text);
// A single-line entry for user text, `width` points wide, showing `hint`
// while empty. True in the pass where Enter took the keyboard away from it
// (a click elsewhere, Tab or Esc never submits).
bool text_entry(Ui& ui, const char* id, std::string& text, const char* hint, float width);

// Items laid left to right that wrap onto a new line where the next one would
// pass the right edge of the available width. Each call places one item.
class Flow {
public:
    explicit Flow(Ui& ui);
    void small(std::string_view text);
    bool small_button(const char* label, std::string_view hover = {});
    bool link(std::string_view text, std::string_view hover = {});
    bool entry(std::string_view text, std::string_view hover = {}, bool frameless = false, bool selected = false);

private:
    // Continues the line when an item `width` wide still fits, else starts a new one.
    void place(float width);
    Ui& ui_;
    float right_;
    float last_right_ = 0.0f;
    bool first_ = true;
};

// "↺" with `hover` when `show`, else 22 points of space. True when clicked.
bool reset_button(Ui& ui, bool show, std::string_view hover);
// Extra space before the next item, on top of the item spacing.
void space(Ui& ui, float points);
// A 12 x 12 spot holding a filled circle of radius 6 in the recording red.
void recording_spot(Ui& ui);

// ---------------------------------------------------------------- rows

// Rows drawn dimmed and inert while `enabled` is false.
class Enabled {
public:
    explicit Enabled(bool enabled) { ImGui::BeginDisabled(!enabled); }
    ~Enabled() { ImGui::EndDisabled(); }
    Enabled(const Enabled&) = delete;
    Enabled& operator=(const Enabled&) = delete;
};

// The label cell of a row: 168 x 22 at most, cut short with "…", with hover text.
void row_label(Ui& ui, const char* label, const char* hover);

// A labelled row: the label cell, then `content` on the same line, all in a
// scope named by the label.
template <class F>
decltype(auto) row(Ui& ui, const char* label, const char* hover, F&& content) {
    Scope scope(ui, label);
    row_label(ui, label, hover);
    ImGui::SameLine();
    return std::forward<F>(content)();
}

// How a slider shows and reads its number.
struct SliderSpec {
    double min = 0.0;
    double max = 1.0;
    int decimals = -1;        // digits shown and kept; -1 shows three and keeps the value as given
    std::string_view suffix;  // after the number (" s", " %")
    bool integer = false;     // whole steps
    // Text for the value and the reader of typed text; by default the number
    // with `decimals` and `suffix`, and any finite decimal number.
    std::string (*text)(double) = nullptr;
    std::optional<double> (*parse)(std::string_view) = nullptr;
};

// A slider over `value`. Returns the new value only in a pass where the user
// changed it: clamped to the range, then rounded to the step.
std::optional<double> slider(Ui& ui, const char* id, double value, const SliderSpec& spec);

void slider_row(Ui& ui, const char* label, const char* hover, float& value, float def, float min, float max,
                int decimals, const char* suffix);
void percent_row(Ui& ui, const char* label, const char* hover, float& value, float def, float max);
// "Vary" 0..100 % indented under the slider it modifies, in a scope of its own.
void vary_row(Ui& ui, const char* key, float& value, const char* hover, float def);
void checkbox_row(Ui& ui, const char* label, bool& value, bool def, const char* hover);
// A MIDI note 0..127 shown by name; true when changed in this pass.
bool key_row(Ui& ui, const char* label, const char* hover, std::uint8_t& value, std::uint8_t def);
bool pitch_slider(Ui& ui, std::uint8_t& value);

// A colour button with its picker, its hex text and a reset to `base`. `id`
// names the scope (a label; indexed entries use `swatch(ui, name, i, ...)`).
void swatch(Ui& ui, std::string_view id, themes::rgba::Rgba& colour, const themes::rgba::Rgba& base);
void swatch(Ui& ui, std::string_view id, int index, themes::rgba::Rgba& colour, const themes::rgba::Rgba& base);

// ---------------------------------------------------------------- texts and parsers

// "C4" for 60: the pitch name, then the octave n / 12 - 1.
std::string note_text(int note);
// Typed text to a note: a number 0..127, or a name such as "c#4" or "A0".
std::optional<double> parse_note_name(std::string_view text);
// Typed text to a colour: "#rgb", "#rrggbb" or "#rrggbbaa" (any number of
// leading "#"); without its own alpha the colour takes `alpha`.
std::optional<themes::rgba::Rgba> parse_hex(std::string_view text, float alpha);
// "#RRGGBB" of a colour's bytes.
std::string hex_text(const themes::rgba::Rgba& colour);
// A 32-bit float times 100 as its shortest decimal: "15" for 0.15, "35.5" for 0.355.
std::string percent_text(float value);
// The reset hover texts of the rows.
std::string slider_reset_text(float def, int decimals, std::string_view suffix);

// ---------------------------------------------------------------- card

// The frame of one card: drawn around whatever the body draws.
class CardFrame {
public:
    CardFrame(Ui& ui, const char* title, bool modified, bool& reset);
    ~CardFrame();
    CardFrame(const CardFrame&) = delete;
    CardFrame& operator=(const CardFrame&) = delete;

private:
    Ui& ui_;
    Scope scope_;
    const char* title_;
    ImVec2 start_;
    float width_;
    float work_right_;
    ImDrawListSplitter splitter_;
};

// One card: framed box, heading and, when `modified`, a "↺" that sets `reset`.
// Returns what `body` returns.
template <class F>
decltype(auto) card(Ui& ui, const char* title, bool modified, bool& reset, F&& body) {
    CardFrame frame(ui, title, modified, reset);
    return std::forward<F>(body)();
}

}  // namespace desktop::panel
