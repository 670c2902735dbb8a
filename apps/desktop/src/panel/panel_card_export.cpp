// The Export card: sets up the export form, starts and cancels the export,
// follows the running job and shows how the last one ended.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"
#include "desktop/files.hpp"
#include "desktop/panel/bar.hpp"
#include "desktop/panel/session_cards.hpp"
#include "desktop/panel/widgets.hpp"

namespace desktop::panel {
namespace {

using export_::Outcome;
using export_::Progress;
using files::DialogPurpose;

constexpr float kFieldWidth = 170.0f;
constexpr const char* kVideoHint = "where to write the .mp4";
constexpr const char* kAudioHint = "optional: a recording instead";
constexpr double kOffsetMin = -600.0, kOffsetMax = 36000.0;

std::string summary(const export_::Form& form, std::string_view audio, const View& view) {
    const char* size = form.size == ::export_::Size::Uhd4k ? "4K60" : "1080p60";
    const std::optional<std::string>& sound = view.sound_name;
    // Without a recording the export renders its sound with the chosen font,
    // and fails when that cannot be loaded: no sound would be a false promise.
    if (audio.empty() && sound && view.sound_unloadable)
        return fmt::format("An export now fails: {} cannot be loaded. Set another Font file in Audio, or a "
                           "recording below.",
                           *sound);
    std::string phrase;
    if (!audio.empty()) phrase = "with the sound of " + files::file_name(std::filesystem::path(audio));
    else if (sound) phrase = fmt::format("with piano sound from {}", *sound);
    else phrase = "with no sound, since no SoundFont was found";
    return fmt::format("A {} H.264 video of the open file {}", size, phrase);
}

std::string progress_text(const Progress& p) {
    const double length = static_cast<double>(p.frames) / export_::kFps;
    // What a cancel waits for, which later passes look at.
    if (p.cancelling && p.stopping) return fmt::format("Cancelling: stopping the encoder ({:.0f} s)", std::floor(p.storage_seconds));
    if (p.cancelling && p.storage_seconds >= 1.0)
        return fmt::format("Cancelling: waiting for the output's storage to answer ({:.0f} s)",
                           std::floor(p.storage_seconds));
    if (p.cancelling) return p.storage == Progress::Storage::Delete ? "Cancelling: deleting the partial video" : "Cancelling";
    // A storage that takes a second has stopped answering for now (a share
    // whose server has gone, a frozen file system): the card says so, and
    // Cancel still answers at once.
    if (p.storage && p.storage_seconds >= 1.0)
        return fmt::format("Waiting for the output's storage to answer ({:.0f} s)", std::floor(p.storage_seconds));
    if (p.storage) return *p.storage == Progress::Storage::Start ? "Preparing the video file" : "Putting the video in place";
    if (p.sound) {
        return fmt::format("Rendering the sound: {} of {}", clock_text(export_fraction(p) * length),
                           clock_text(length));
    }
    return fmt::format("{} / {} frames, {:.1f}x realtime, about {} left", p.next, p.frames, p.realtime,
                       clock_text(p.left));
}

// A text field on a path with its "Choose..." button, which reads
// "Choosing..." while its own dialog is open and waits while any is.
bool path_row(Ui& ui, std::string& value, const char* hint, float width, const View& view, DialogPurpose purpose) {
    text_field(ui, "##path", value, width, hint);
    hover_text(value);
    ImGui::SameLine();
    const char* choose = view.dialog == purpose ? "Choosing...###choose" : "Choose...###choose";
    return button(ui, choose, {}, !view.dialog.has_value());
}

// "1080p" or "4K", framed in the accent while chosen.
void size_choice(Ui& ui, export_::Form& form, ::export_::Size size, const char* name, const char* hover) {
    Scope scope(ui, name);
    if (entry_button(ui, name, hover, false, form.size == size)) form.size = size;
}

std::optional<Action> outcome_lines(Ui& ui, const Outcome& outcome) {
    std::optional<Action> action;
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, Outcome::Wrote>) {
                wrapped(ui, fmt::format("{}Wrote {}: {} frames, {:.1f} MB, in {} ({:.2f}x realtime)",
                                      o.after_cancel ? "The cancel came too late: the video was being put in place. "
                                                     : "",
                                      files::file_name(o.path), o.frames, static_cast<double>(o.bytes) / 1e6,
                                      clock_text(o.seconds), o.realtime));
                if (small_button(ui, "Show in folder")) action = Action::ShowInFolder{o.path};
            } else if constexpr (std::is_same_v<T, Outcome::Cancelled>) {
                // The video was written beside the output under a temporary
                // name, so a cancel never touches the file at the output.
                if (!o.stays) small(ui, fmt::format("Cancelled; nothing was written to {}.", files::file_name(o.path)));
                else wrapped(ui, fmt::format("Cancelled; nothing was written to {}, but {}.", files::file_name(o.path),
                                             *o.stays));
            } else {
                wrapped(ui, fmt::format("Export failed: {}", o.error));
            }
        },
        outcome.value);
    return action;
}

}  // namespace

double export_fraction(const Progress& p) {
    double f = 1.0;
    if (p.storage == Progress::Storage::Start) f = 0.0;
    else if (p.sound) f = *p.sound;
    else if (p.frames > 0) f = static_cast<double>(p.next) / static_cast<double>(p.frames);
    return std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
}

std::optional<Action> export_card(Ui& ui, View& view, Inputs&) {
    export_::Form& form = view.form;
    std::optional<Action> action;
    const bool running = view.export_progress.has_value();

    small(ui, summary(form, base::text::trim(form.audio), view));
    // Both path fields as wide as the wider hint needs, so that they match.
    const float field = std::max(field_width(ui, kFieldWidth, kVideoHint), field_width(ui, kFieldWidth, kAudioHint));
    {
        Enabled rows(!running);
        row(ui, "Video", "Where to write the .mp4.", [&] {
            if (path_row(ui, form.video, kVideoHint, field, view, DialogPurpose::SaveVideo))
                action = Action::ChooseVideo{};
        });
        row(ui, "Size", "", [&] {
            size_choice(ui, form, ::export_::Size::Hd1080, "1080p", "1920×1080");
            ImGui::SameLine();
            size_choice(ui, form, ::export_::Size::Uhd4k, "4K", "3840×2160");
        });
        row(ui, "Audio", "A recording to use instead of the SoundFont. Leave it empty for the piano.", [&] {
            if (path_row(ui, form.audio, kAudioHint, field, view, DialogPurpose::ChooseAudio))
                action = Action::ChooseAudio{};
        });
        // Read after the audio field, so the row shows in the pass that made the text non-blank.
        if (!base::text::trim(form.audio).empty()) {
            row(ui, "Offset", "Where in that recording the MIDI starts, in seconds.", [&] {
                constexpr const char* hover =
                    "The time in the audio file where the MIDI starts. Positive when the recording has a lead-in.";
                ImGui::SetNextItemWidth(ui.pt(kFieldWidth));
                ImGui::DragScalar("##offset", ImGuiDataType_Double, &form.offset, 0.01f, &kOffsetMin, &kOffsetMax,
                                  "%.2f s", ImGuiSliderFlags_AlwaysClamp);
                ui.report("drag", fmt::format("{:.2f} s", form.offset), hover);
                hover_text(hover);
                ImGui::SameLine();
                if (small_button(ui, "Clear audio")) {
                    form.audio.clear();
                    form.offset = 0.0;
                }
            });
        }
    }

    if (!running) {
        if (button(ui, "Export", {}, view.file_open && form.request().has_value())) action = Action::StartExport{};
        if (!view.file_open) small(ui, "Open a MIDI file first.");
    } else {
        const Progress& p = *view.export_progress;
        const std::string bar = progress_text(p);
        // Filled in the selection colour, as selected text is.
        ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ImGui::GetStyleColorVec4(ImGuiCol_TextSelectedBg));
        ImGui::ProgressBar(static_cast<float>(export_fraction(p)), ImVec2(-FLT_MIN, 0), bar.c_str());
        ImGui::PopStyleColor();
        ui.report("progress", bar);
        if (button(ui, "Cancel")) action = Action::CancelExport{};
    }

    if (view.outcome) {
        if (auto a = outcome_lines(ui, *view.outcome)) action = std::move(a);
    }
    return action;
}

}  // namespace desktop::panel
