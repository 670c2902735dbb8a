// The Export card headless, in the session column: its texts from a progress
// and an outcome made here, the rows disabled while an export runs, the
// Offset row following the audio text, the dialogs' "Choosing..." states and
// when Export is offered.
#include <gtest/gtest.h>

#include <string>

#include "desktop/app.hpp"
#include "desktop/panel/columns.hpp"
#include "desktop/panel/session_cards.hpp"
#include "filetest/temp_dir.hpp"
#include "panel_harness.hpp"
#include "soundtest/sine_font.hpp"

using namespace panel_test;
using desktop::export_::Outcome;
using desktop::export_::Progress;
using desktop::files::DialogPurpose;

namespace {

// The session column alone, tall enough that every card is on screen.
struct ExportCard : Harness {
    desktop::settings::Settings settings;
    desktop::export_::Form form;
    themes::library::Library library;
    Inputs inputs;
    bool file_open = true;
    std::optional<DialogPurpose> dialog;
    std::optional<Progress> progress;
    std::optional<Outcome> outcome;
    std::optional<std::string> sound_name;
    bool sound_unloadable = false;
    std::vector<Action> actions;

    ExportCard() : Harness(900.0f, 3000.0f) {
        widgets([this](Ui& ui) {
            View view{.settings = settings, .form = form, .library = library};
            view.file_open = file_open;
            view.dialog = dialog;
            view.export_progress = progress;
            view.outcome = outcome ? &*outcome : nullptr;
            if (sound_name) view.sound_name = *sound_name;
            view.sound_unloadable = sound_unloadable;
            if (auto a = session(ui, view, inputs)) actions.push_back(std::move(*a));
        });
        form.video = "/videos/out.mp4";
    }

    // A control of the Export card (in its row `part`, or anywhere in it with
    // an empty part), or null.
    const Control* in(std::string_view part, std::string_view kind, std::string_view label = {}) const {
        const std::string scope = part.empty() ? "session/Export" : "session/Export/" + std::string(part);
        for (const Control& c : probe.controls) {
            const bool inside = c.path == scope || c.path.starts_with(scope + "/");
            if (inside && c.kind == kind && (label.empty() || c.label == label)) return &c;
        }
        return nullptr;
    }
    const Control& get(std::string_view part, std::string_view kind, std::string_view label = {}) const {
        if (const Control* c = in(part, kind, label)) return *c;
        ADD_FAILURE() << "no " << kind << " \"" << label << "\" in the Export card's " << part;
        static const Control none{};
        return none;
    }
    bool shows(std::string_view label) const {
        for (const Control& c : probe.controls)
            if (c.path.starts_with("session/Export") && c.label == label) return true;
        return false;
    }
    template <class T>
    const T* last() const {
        return actions.empty() ? nullptr : std::get_if<T>(&actions.back().value);
    }
};

}  // namespace

TEST(ExportCard, BarTextsOfARunningExport) {
    const struct {
        Progress progress;
        const char* text;
        double fraction;
    } cases[] = {
        // 90 s of video, half of its sound rendered.
        {{0.5, 0, 5400, 0.0, 0.0, {}, 0.0}, "Rendering the sound: 0:45 of 1:30", 0.5},
        {{std::nullopt, 1200, 5400, 2.5, 104.8, {}, 0.0}, "1200 / 5400 frames, 2.5x realtime, about 1:45 left",
         1200.0 / 5400},
        // A share beyond the ends is held to them, in the bar and in its text.
        {{1.7, 0, 5400, 0.0, 0.0, {}, 0.0}, "Rendering the sound: 1:30 of 1:30", 1.0},
        {{-0.2, 0, 5400, 0.0, 0.0, {}, 0.0}, "Rendering the sound: 0:00 of 1:30", 0.0},
        {{std::nullopt, 0, 0, 0.0, 0.0, {}, 0.0}, "0 / 0 frames, 0.0x realtime, about 0:00 left", 1.0},
        {{std::nullopt, 7, 5, 3.26, -4.0, {}, 0.0}, "7 / 5 frames, 3.3x realtime, about 0:00 left", 1.0},
        // A helper asks the output's storage: what for, until it has taken a
        // second; then that the export waits for the storage.
        {{std::nullopt, 0, 5400, 0.0, 0.0, Progress::Storage::Start, 0.2}, "Preparing the video file", 0.0},
        {{std::nullopt, 5400, 5400, 1.0, 0.0, Progress::Storage::Finish, 0.9}, "Putting the video in place", 1.0},
        {{std::nullopt, 0, 5400, 0.0, 0.0, Progress::Storage::Start, 31.9},
         "Waiting for the output's storage to answer (31 s)", 0.0},
        {{std::nullopt, 5400, 5400, 1.0, 0.0, Progress::Storage::Finish, 1.0},
         "Waiting for the output's storage to answer (1 s)", 1.0},
        // A cancel says what it waits for: the encoder's stop, the deletion,
        // or the storage's answer to either kind.
        {{std::nullopt, 1200, 5400, 2.5, 0.0, std::nullopt, 0.4, true, true}, "Cancelling: stopping the encoder (0 s)",
         1200.0 / 5400},
        {{std::nullopt, 1200, 5400, 2.5, 0.0, Progress::Storage::Delete, 0.4, true}, "Cancelling: deleting the partial video",
         1200.0 / 5400},
        {{std::nullopt, 1200, 5400, 2.5, 0.0, Progress::Storage::Delete, 3.2, true},
         "Cancelling: waiting for the output's storage to answer (3 s)", 1200.0 / 5400},
        {{std::nullopt, 5400, 5400, 1.0, 0.0, Progress::Storage::Finish, 12.0, true},
         "Cancelling: waiting for the output's storage to answer (12 s)", 1.0},
    };
    for (const auto& c : cases) {
        ExportCard h;
        h.progress = c.progress;
        h.run(2);
        EXPECT_EQ(h.get("", "progress").label, c.text);
        EXPECT_DOUBLE_EQ(desktop::panel::export_fraction(c.progress), c.fraction) << c.text;
    }
}

TEST(ExportCard, WhileAnExportRunsTheRowsRestAndCancelReplacesExport) {
    ExportCard h;
    h.form.audio = "/takes/take.wav";
    h.progress = Progress{std::nullopt, 10, 100, 1.0, 2.0, {}, 0.0};
    h.run(2);
    EXPECT_EQ(h.in("", "button", "Export"), nullptr);
    for (auto [part, kind, label] : {std::tuple{"Video", "edit", "/videos/out.mp4"}, {"Video", "button", "Choose..."},
                                     {"Size", "button", "1080p"}, {"Size", "button", "4K"},
                                     {"Audio", "edit", "/takes/take.wav"}, {"Audio", "button", "Choose..."},
                                     {"Offset", "drag", "0.00 s"}, {"Offset", "button", "Clear audio"}})
        EXPECT_FALSE(h.get(part, kind, label).enabled) << part << " " << label;
    // Disabled rows do not react.
    h.click(h.get("Size", "button", "4K"));
    h.click(h.get("Offset", "button", "Clear audio"));
    EXPECT_EQ(h.form.size, ::export_::Size::Hd1080);
    EXPECT_EQ(h.form.audio, "/takes/take.wav");

    h.click(h.get("", "button", "Cancel"));
    ASSERT_NE(h.last<Action::CancelExport>(), nullptr);

    // Done: the rows wake and Export is back.
    h.progress.reset();
    h.run(2);
    EXPECT_TRUE(h.get("Size", "button", "4K").enabled);
    EXPECT_TRUE(h.get("", "button", "Export").enabled);
    EXPECT_EQ(h.in("", "progress"), nullptr);
}

TEST(ExportCard, TextsOfTheLastOutcome) {
    ExportCard h;
    h.outcome = Outcome{Outcome::Wrote{"/videos/Etude op. 10.mp4", 5400, 12345678, 61.4, 1.4666}};
    h.run(2);
    EXPECT_TRUE(h.shows("Wrote Etude op. 10.mp4: 5400 frames, 12.3 MB, in 1:01 (1.47x realtime)"));
    h.click(h.get("", "button", "Show in folder"));
    const auto* show = h.last<Action::ShowInFolder>();
    ASSERT_NE(show, nullptr);
    EXPECT_EQ(show->path, "/videos/Etude op. 10.mp4");

    // A cancel that came too late says so.
    h.outcome = Outcome{Outcome::Wrote{"/videos/a.mp4", 60, 1000000, 2.0, 0.5, false, true}};
    h.run(2);
    EXPECT_TRUE(h.shows("The cancel came too late: the video was being put in place. Wrote a.mp4: 60 frames, 1.0 MB, "
                        "in 0:02 (0.50x realtime)"));

    h.outcome = Outcome{Outcome::Cancelled{"/videos/a.mp4", std::nullopt}};
    h.run(2);
    EXPECT_TRUE(h.shows("Cancelled; nothing was written to a.mp4."));
    EXPECT_EQ(h.in("", "button", "Show in folder"), nullptr);
    // What stays, as the deletion found it.
    h.outcome = Outcome{Outcome::Cancelled{"/videos/a.mp4", "the folder /videos/a.mp4.7-0a0a0a0a.tmp stays, holding "
                                                            ".fuse_hidden0001: Directory not empty"}};
    h.run(2);
    EXPECT_TRUE(h.shows("Cancelled; nothing was written to a.mp4, but the folder /videos/a.mp4.7-0a0a0a0a.tmp stays, "
                        "holding .fuse_hidden0001: Directory not empty."));

    // The encoder's last lines, every one of them, under an Export offered again.
    h.outcome = Outcome{Outcome::Failed{"ffmpeg exited with status 1:\nfirst line\nsecond line"}};
    h.run(2);
    const Control& failed = h.get("", "text", "Export failed: ffmpeg exited with status 1:\nfirst line\nsecond line");
    EXPECT_GE(failed.max.y - failed.min.y, 3 * 14.0f);  // three lines drawn, not one
    EXPECT_TRUE(h.get("", "button", "Export").enabled);
    h.click(h.get("", "button", "Export"));
    EXPECT_NE(h.last<Action::StartExport>(), nullptr);
}

TEST(ExportCard, PathFieldsShowTheirHintsWhole) {
    ExportCard h;
    h.form.video.clear();
    h.run(2);
    for (auto [part, hint] : {std::pair{"Video", "where to write the .mp4"}, {"Audio", "optional: a recording instead"}}) {
        const Control& field = h.get(part, "edit", "");
        EXPECT_EQ(field.hover, hint);
        float needed = 0;
        h.panel.frame([&](Ui&) { needed = ImGui::CalcTextSize(hint).x + 2 * ImGui::GetStyle().FramePadding.x; });
        EXPECT_GE(field.max.x - field.min.x, needed) << hint;
    }
}

TEST(ExportCard, SummaryNamesSizeAndSound) {
    const struct {
        ::export_::Size size;
        const char* audio;
        std::optional<std::string> sound;
        const char* text;
        bool unloadable = false;  // the font failed to load in the preview
    } cases[] = {
        {::export_::Size::Hd1080, "", std::nullopt,
         "A 1080p60 H.264 video of the open file with no sound, since no SoundFont was found"},
        {::export_::Size::Uhd4k, "  ", "the bundled GeneralUser GS grand",
         "A 4K60 H.264 video of the open file with piano sound from the bundled GeneralUser GS grand"},
        {::export_::Size::Hd1080, " /takes/take one.wav ", "your SoundFont a.sf2",
         "A 1080p60 H.264 video of the open file with the sound of take one.wav"},
        // The render loads the font and fails on it, so nothing promises its sound.
        {::export_::Size::Hd1080, "", "your SoundFont notes.txt",
         "An export now fails: your SoundFont notes.txt cannot be loaded. Set another Font file in Audio, or a "
         "recording below.",
         true},
        {::export_::Size::Uhd4k, " ", "the bundled GeneralUser GS grand",
         "An export now fails: the bundled GeneralUser GS grand cannot be loaded. Set another Font file in Audio, or "
         "a recording below.",
         true},
        // A recording takes the font's place.
        {::export_::Size::Hd1080, "take.wav", "your SoundFont notes.txt",
         "A 1080p60 H.264 video of the open file with the sound of take.wav", true},
    };
    for (const auto& c : cases) {
        ExportCard h;
        h.form.size = c.size;
        h.form.audio = c.audio;
        h.sound_name = c.sound;
        h.sound_unloadable = c.unloadable;
        h.run(2);
        EXPECT_TRUE(h.shows(c.text)) << c.text;
    }
}

TEST(ExportCard, ExportNeedsAnOpenFileAndAVideoPath) {
    ExportCard h;
    h.file_open = false;
    h.run(2);
    EXPECT_FALSE(h.get("", "button", "Export").enabled);
    EXPECT_TRUE(h.shows("Open a MIDI file first."));
    EXPECT_TRUE(h.get("Video", "edit").enabled);  // the rows stay editable
    EXPECT_TRUE(h.get("Size", "button", "4K").enabled);
    h.click(h.get("", "button", "Export"));
    EXPECT_TRUE(h.actions.empty());

    h.file_open = true;
    h.form.video = " \t ";
    h.run(2);
    EXPECT_FALSE(h.get("", "button", "Export").enabled);
    EXPECT_FALSE(h.shows("Open a MIDI file first."));

    // Typed into the field, the path makes Export ready.
    h.click(h.get("Video", "edit"));
    h.type("b.mp4");
    EXPECT_EQ(h.form.video, " \t b.mp4");
    h.click(h.get("", "button", "Export"));
    EXPECT_NE(h.last<Action::StartExport>(), nullptr);
}

TEST(ExportCard, OffsetRowFollowsTheAudioText) {
    ExportCard h;
    h.run(2);
    EXPECT_EQ(h.in("Offset", "drag"), nullptr);
    h.click(h.get("Audio", "edit"));
    h.type(" ");
    EXPECT_EQ(h.in("Offset", "drag"), nullptr);  // blank
    h.type("x");                                   // one pass: the text and the row
    EXPECT_EQ(h.form.audio, " x");
    const Control& offset = h.get("Offset", "drag", "0.00 s");
    EXPECT_EQ(offset.hover, "The time in the audio file where the MIDI starts. Positive when the recording has a lead-in.");
    EXPECT_EQ(h.get("", "label", "Offset").hover, "Where in that recording the MIDI starts, in seconds.");

    h.form.offset = 12.5;
    h.run();
    EXPECT_TRUE(h.in("Offset", "drag", "12.50 s"));
    h.click(h.get("Offset", "button", "Clear audio"));
    EXPECT_EQ(h.form.audio, "");
    EXPECT_EQ(h.form.offset, 0.0);
    h.run();  // gone from the next pass
    EXPECT_EQ(h.in("Offset", "drag"), nullptr);
    EXPECT_EQ(h.get("Audio", "edit").label, "");
}

TEST(ExportCard, SizeButtonsSetTheForm) {
    ExportCard h;
    h.run(2);
    EXPECT_EQ(h.get("Size", "button", "1080p").hover, "1920×1080");
    EXPECT_EQ(h.get("Size", "button", "4K").hover, "3840×2160");
    h.click(h.get("Size", "button", "4K"));
    EXPECT_EQ(h.form.size, ::export_::Size::Uhd4k);
    h.run();  // the summary above the rows follows in the next pass
    EXPECT_TRUE(h.shows("A 4K60 H.264 video of the open file with no sound, since no SoundFont was found"));
    h.click(h.get("Size", "button", "1080p"));
    EXPECT_EQ(h.form.size, ::export_::Size::Hd1080);
    EXPECT_TRUE(h.actions.empty());
}

TEST(ExportCard, ChooseButtonsWhileADialogIsOpen) {
    const struct {
        std::optional<DialogPurpose> dialog;
        const char* video;
        const char* audio;
    } cases[] = {
        {DialogPurpose::SaveVideo, "Choosing...", "Choose..."},
        {DialogPurpose::ChooseAudio, "Choose...", "Choosing..."},
        {DialogPurpose::OpenMidi, "Choose...", "Choose..."},
    };
    for (const auto& c : cases) {
        ExportCard h;
        h.dialog = c.dialog;
        h.run(2);
        EXPECT_FALSE(h.get("Video", "button", c.video).enabled) << c.video;
        EXPECT_FALSE(h.get("Audio", "button", c.audio).enabled) << c.audio;
        h.click(h.get("Video", "button", c.video));
        EXPECT_TRUE(h.actions.empty());
    }
    ExportCard h;
    h.run(2);
    h.click(h.get("Video", "button", "Choose..."));
    EXPECT_NE(h.last<Action::ChooseVideo>(), nullptr);
    h.click(h.get("Audio", "button", "Choose..."));
    EXPECT_NE(h.last<Action::ChooseAudio>(), nullptr);
    EXPECT_EQ(h.get("", "label", "Video").hover, "Where to write the .mp4.");
}

// With the Audio switch off no preview loads the font, so the card judges the
// font itself, by the check the export's render starts with: what is no
// SoundFont 2 (text, another RIFF file, a font cut short in its headers, a
// missing file) is named as failing, and a whole font promises its sound. The
// judgement follows the file when it changes under the same name.
TEST(ExportCard, WithoutAPreviewTheFontItselfSaysWhatTheExportGets) {
    const filetest::TempDir tmp{"nivra-export-card"};
    const auto font = soundtest::sine_font();
    const auto write = [&](const char* name, std::vector<std::uint8_t> bytes) {
        soundtest::write_file(tmp.path() / name, bytes);
        return tmp.path() / name;
    };
    const std::string riff_wave = "RIFF\x24\0\0\0WAVEfmt ";
    const struct {
        std::filesystem::path path;
        bool fails;
    } cases[] = {
        {write("notes.txt", {'n', 'o', 't', 'e', 's', '\n'}), true},
        {write("take.sf2", std::vector<std::uint8_t>(riff_wave.begin(), riff_wave.end())), true},
        {write("cut.sf2", std::vector<std::uint8_t>(font.begin(), font.begin() + 40)), true},
        {tmp.path() / "missing.sf2", true},
        {write("sine.sf2", font), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.native());
        desktop::App app;  // no preview: the Audio switch is off
        app.font = desktop::sound::Font::User(c.path);
        ExportCard h;
        h.sound_name = app.font->describe();
        h.sound_unloadable = app.font_unloadable();
        h.run(2);
        const std::string name = c.path.filename().native();
        EXPECT_TRUE(h.shows(c.fails ? "An export now fails: your SoundFont " + name +
                                          " cannot be loaded. Set another Font file in Audio, or a recording below."
                                    : "A 1080p60 H.264 video of the open file with piano sound from your SoundFont " +
                                          name));
    }

    // The same name, now holding a whole font, and then text again.
    desktop::App app;
    app.font = desktop::sound::Font::User(tmp.path() / "notes.sf2");
    soundtest::write_file(app.font->path, {'x'});
    EXPECT_TRUE(app.font_unloadable());
    soundtest::write_file(app.font->path, font);
    EXPECT_FALSE(app.font_unloadable());
    soundtest::write_file(app.font->path, {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'});
    EXPECT_TRUE(app.font_unloadable());
}
