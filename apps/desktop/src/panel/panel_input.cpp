// The shell's window events: judged as they arrive when they are the
// pointer's, and handed to the toolkit one batch per pass.

#include <GLFW/glfw3.h>

#include <cfloat>
#include <variant>

#include "panel_gui.hpp"

namespace desktop::panel {

void map_keys(ImGuiIO& io) {
    const std::pair<ImGuiKey, int> keys[] = {
        {ImGuiKey_Tab, GLFW_KEY_TAB},          {ImGuiKey_LeftArrow, GLFW_KEY_LEFT},
        {ImGuiKey_RightArrow, GLFW_KEY_RIGHT}, {ImGuiKey_UpArrow, GLFW_KEY_UP},
        {ImGuiKey_DownArrow, GLFW_KEY_DOWN},   {ImGuiKey_PageUp, GLFW_KEY_PAGE_UP},
        {ImGuiKey_PageDown, GLFW_KEY_PAGE_DOWN}, {ImGuiKey_Home, GLFW_KEY_HOME},
        {ImGuiKey_End, GLFW_KEY_END},          {ImGuiKey_Insert, GLFW_KEY_INSERT},
        {ImGuiKey_Delete, GLFW_KEY_DELETE},    {ImGuiKey_Backspace, GLFW_KEY_BACKSPACE},
        {ImGuiKey_Space, GLFW_KEY_SPACE},      {ImGuiKey_Enter, GLFW_KEY_ENTER},
        {ImGuiKey_Escape, GLFW_KEY_ESCAPE},    {ImGuiKey_KeyPadEnter, GLFW_KEY_KP_ENTER},
        {ImGuiKey_A, GLFW_KEY_A},              {ImGuiKey_C, GLFW_KEY_C},
        {ImGuiKey_V, GLFW_KEY_V},              {ImGuiKey_X, GLFW_KEY_X},
        {ImGuiKey_Y, GLFW_KEY_Y},              {ImGuiKey_Z, GLFW_KEY_Z},
    };
    for (auto [k, glfw] : keys) io.KeyMap[k] = glfw;
}

namespace {

using KeysDown = std::array<bool, 512>;

// Whether the toolkit reads this key itself (its editing and navigation keys).
bool read_by_toolkit(const ImGuiIO& io, int key) {
    for (int k = 0; k < ImGuiKey_COUNT; ++k)
        if (io.KeyMap[k] == key) return true;
    return false;
}

// The letters the toolkit reads only as Ctrl shortcuts: select all, copy,
// paste, cut, redo, undo.
bool shortcut_letter(const ImGuiIO& io, int key) {
    for (ImGuiKey k : {ImGuiKey_A, ImGuiKey_C, ImGuiKey_V, ImGuiKey_X, ImGuiKey_Y, ImGuiKey_Z})
        if (io.KeyMap[k] == key) return true;
    return false;
}

// Ctrl (or Super, taken the same way) is held: the shortcut letters act.
bool shortcut_held(const KeysDown& k) {
    return k[GLFW_KEY_LEFT_CONTROL] || k[GLFW_KEY_RIGHT_CONTROL] || k[GLFW_KEY_LEFT_SUPER] || k[GLFW_KEY_RIGHT_SUPER];
}

// The toolkit drops typed text while Ctrl is held without Alt (with Alt it is
// AltGr on some layouts).
bool drops_text(const KeysDown& k) {
    return (k[GLFW_KEY_LEFT_CONTROL] || k[GLFW_KEY_RIGHT_CONTROL]) && !(k[GLFW_KEY_LEFT_ALT] || k[GLFW_KEY_RIGHT_ALT]);
}

// Whether the toolkit acts on a press of this key: its editing and navigation
// keys, the shortcut letters only with Ctrl held, Space only for keyboard
// navigation (which is off).
bool acted_on(const ImGuiIO& io, int key, bool ctrl) {
    if (key == io.KeyMap[ImGuiKey_Space]) return (io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard) != 0;
    if (shortcut_letter(io, key)) return ctrl;
    return read_by_toolkit(io, key);
}

}  // namespace

void InputQueue::apply(ImGuiIO& io, const std::function<bool(const keys::Event&)>& keeps,
                       std::vector<keys::Event>& passed_on) {
    KeysDown key_changed{};
    std::array<bool, 5> button_changed{};
    bool any_button = false, any_text = false;
    while (!events_.empty()) {
        const InputEvent& e = events_.front();
        bool last = false;  // this event ends the batch
        if (auto* k = std::get_if<KeyChanged>(&e)) {
            if (any_button) break;
            if (k->key >= 0 && k->key < static_cast<int>(keys_.size())) {
                KeysDown after = keys_;
                after[k->key] = k->down;
                const bool acted = acted_on(io, k->key, shortcut_held(keys_));
                if (key_changed[k->key] && acted) break;
                if (any_text && drops_text(after) != drops_text(keys_)) break;
                if (keys_[k->key] != k->down) keys_[k->key] = k->down, key_changed[k->key] = true;
                last = k->down && acted;
            }
            if (k->press && !keeps(*k->press)) passed_on.push_back(*k->press);
        } else if (auto* b = std::get_if<ButtonChanged>(&e)) {
            if (b->button >= 0 && b->button < static_cast<int>(buttons_.size())) {
                if (button_changed[b->button] || any_text) break;
                if (buttons_[b->button] != b->down)
                    buttons_[b->button] = b->down, button_changed[b->button] = true, any_button = true;
            }
        } else if (auto* m = std::get_if<PointerMoved>(&e)) {
            if (any_button) break;
            pointer_ = ImVec2(m->x, m->y);
        } else if (std::holds_alternative<PointerLeft>(e)) {
            if (any_button) break;
            pointer_.reset();
        } else if (auto* t = std::get_if<Typed>(&e)) {
            io.AddInputCharacter(t->codepoint);
            any_text = true;
        } else if (auto* w = std::get_if<Wheel>(&e)) {
            io.MouseWheel += w->dy;
            io.MouseWheelH += w->dx;
        } else if (auto* f = std::get_if<FocusChanged>(&e)) {
            io.AddFocusEvent(f->focused);
            if (!f->focused) buttons_ = {}, keys_ = {};
        }
        events_.pop_front();
        if (last) break;
    }
    io.MousePos = pointer_ ? *pointer_ : ImVec2(-FLT_MAX, -FLT_MAX);
    for (std::size_t i = 0; i < buttons_.size(); ++i) io.MouseDown[i] = buttons_[i];
    for (std::size_t i = 0; i < keys_.size(); ++i) io.KeysDown[i] = keys_[i];
    io.KeyCtrl = keys_[GLFW_KEY_LEFT_CONTROL] || keys_[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = keys_[GLFW_KEY_LEFT_SHIFT] || keys_[GLFW_KEY_RIGHT_SHIFT];
    io.KeyAlt = keys_[GLFW_KEY_LEFT_ALT] || keys_[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = keys_[GLFW_KEY_LEFT_SUPER] || keys_[GLFW_KEY_RIGHT_SUPER];
}

bool PointerJudge::over(bool open) const {
    if (!pointer_) return false;
    const ImVec2 p = *pointer_;
    for (const Shown::Area& a : shown_.areas)
        if ((open || !a.settings) && p.x >= a.min.x && p.y >= a.min.y && p.x < a.max.x && p.y < a.max.y) return true;
    return false;
}

bool PointerJudge::popup(bool open) const {
    for (const Shown::Area& a : shown_.areas)
        if (a.popup && (open || !a.settings)) return true;
    return false;
}

bool PointerJudge::judge(const InputEvent& event, bool open) {
    if (auto* f = std::get_if<FocusChanged>(&event)) {
        if (!f->focused) buttons_ = 0;  // the toolkit lets go of every button too
        return false;
    }
    if (auto* m = std::get_if<PointerMoved>(&event)) pointer_ = ImVec2(m->x, m->y);
    else if (std::holds_alternative<PointerLeft>(event)) pointer_.reset();
    else if (!std::holds_alternative<ButtonChanged>(event) && !std::holds_alternative<Wheel>(event)) return false;

    auto* b = std::get_if<ButtonChanged>(&event);
    if (b && b->down && buttons_ == 0) press_taken_ = popup(open) || over(open);
    const bool taken = popup(open) || (buttons_ != 0 ? press_taken_ : over(open));
    if (b && b->button >= 0 && b->button < 32) {
        const unsigned bit = 1u << b->button;
        buttons_ = b->down ? buttons_ | bit : buttons_ & ~bit;
    }
    return taken;
}

}  // namespace desktop::panel
