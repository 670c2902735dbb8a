#include "desktop/settings.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>

#include "base/file.hpp"
#include "base/lock.hpp"
#include "base/log.hpp"
#include "filetest/temp_dir.hpp"
#include "themes/pack.hpp"

namespace fs = std::filesystem;
using desktop::settings::Settings;
using desktop::settings::Store;
using filetest::TempDir;

namespace {

themes::library::Library no_presets() { return themes::library::Library{}; }

Settings parse(const std::string& text) {
    auto lib = no_presets();
    auto s = Settings::parse(text, lib);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
    return s.value_or(Settings{});
}

const themes::Theme& builtin(const char* id) { return themes::pack::find(id)->theme; }

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Earlier copies of an unreadable `name` in `dir`: "NAME.broken", then
// "NAME.broken.2" up to `count`.
void put_copies(const fs::path& dir, const std::string& name, int count) {
    for (int n = 1; n <= count; ++n)
        std::ofstream(dir / (name + ".broken" + (n == 1 ? "" : "." + std::to_string(n)))) << "x";
}

// The lines of the settings' log target while it lives.
class SettingsLog {
public:
    SettingsLog() : logger_(base::log::named("desktop::settings")) {
        logger_->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_st>(lines_));
    }
    ~SettingsLog() { logger_->sinks().pop_back(); }
    std::string text() const { return lines_.str(); }

private:
    std::ostringstream lines_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace

TEST(Settings, DefaultsAndKeyOrderOfTheWrittenFile) {
    auto lib = no_presets();
    Settings s;
    s.theme = builtin("default");
    const std::string text = desktop::settings::to_toml(s, lib);
    EXPECT_EQ(text,
              "particles = true\nbloom = true\nhud = false\nstream = false\ntransparent = false\nlatency_ms = 0.0\n"
              "audio = true\nsoundfont = \"\"\nvolume = 0.5\ntelemetry_upload = false\npreset = \"default\"\n");
    s.fullscreen = true;
    s.recent = {"/a.mid", "/b.mid"};
    s.theme.framing.fall_seconds = 4.0;
    const std::string more = desktop::settings::to_toml(s, lib);
    EXPECT_NE(more.find("transparent = false\nfullscreen = true\nlatency_ms"), std::string::npos) << more;
    const auto recent = more.find("recent = ");
    const auto theme = more.find("[theme");
    ASSERT_NE(recent, std::string::npos);
    ASSERT_NE(theme, std::string::npos);
    EXPECT_LT(recent, theme);  // plain keys stand before the look table
    EXPECT_NE(more.find("fall_seconds = 4.0"), std::string::npos) << more;
    // Reading it back gives the same settings.
    EXPECT_EQ(parse(more), s);
}

TEST(Settings, PresetOnlyAndRoundTrip) {
    auto lib = no_presets();
    Settings s = parse("preset = \"amber\"\n");
    EXPECT_EQ(s.theme, builtin("amber").sanitized());
    EXPECT_EQ(desktop::settings::to_toml(s, lib).find("[theme"), std::string::npos);
}

TEST(Settings, MigratesPre22Entries) {
    Settings s = parse("bloom_strength = 0.5\n[plume]\ncount = 7\n");
    EXPECT_EQ(s.theme.bloom.strength, 0.5f);
    EXPECT_EQ(s.theme.particles.count, 7u);
    // A value already inside [theme] wins over the old top-level one.
    Settings t = parse("preset = \"default\"\nfall_seconds = 2.0\n[theme.framing]\nfall_seconds = 4.0\n");
    EXPECT_EQ(t.theme.framing.fall_seconds, 4.0);
}

TEST(Settings, PresetGuessedOrUnknown) {
    // No preset key: the first built-in look that matches, else "default".
    auto lib = no_presets();
    Settings mid;
    mid.preset = "midnight";
    mid.theme = builtin("midnight");
    std::string text = desktop::settings::to_toml(mid, lib);
    text.replace(text.find("preset = \"midnight\"\n"), std::string("preset = \"midnight\"\n").size(), "");
    // Without its preset key the diff against "midnight" is empty, so write the full look instead.
    Settings full = mid;
    full.preset = "nonexistent-base";
    std::string full_text = desktop::settings::to_toml(full, lib);
    full_text.replace(full_text.find("preset = \"nonexistent-base\"\n"),
                      std::string("preset = \"nonexistent-base\"\n").size(), "");
    EXPECT_EQ(parse(full_text).preset, "midnight");
    EXPECT_EQ(parse("hud = true\n").preset, "default");
    // An unknown preset keeps its name and the default look.
    Settings u = parse("preset = \"gone\"\n");
    EXPECT_EQ(u.preset, "gone");
    EXPECT_EQ(u.theme, builtin("default").sanitized());
}

TEST(Settings, NumbersAndRecentList) {
    Settings s = parse("latency_ms = 80\nvolume = nan\nrecent = [\"  a.mid \", \"\", \"a.mid\", \"b.mid\"]\n");
    EXPECT_EQ(s.latency_ms, 50.0);
    EXPECT_EQ(s.volume, 0.5);
    EXPECT_EQ(s.recent, (std::vector<std::string>{"a.mid", "b.mid"}));
    EXPECT_EQ(parse("volume = -1.0\n").volume, 0.0);
    std::string twelve = "recent = [";
    for (int i = 0; i < 12; ++i) twelve += "\"f" + std::to_string(i) + "\",";
    twelve += "]\n";
    EXPECT_EQ(parse(twelve).recent.size(), 8u);
    EXPECT_EQ(parse(twelve).recent.front(), "f0");
    // Entries are trimmed of Unicode white space like every other trimmed text,
    // so a no-break or ideographic space does not make a second entry.
    Settings wide = parse("recent = [\"\u00A0/m/a b.mid\u3000\", \"/m/a b.mid\", \"\u2028\", \"\u200B/z.mid\"]\n");
    EXPECT_EQ(wide.recent, (std::vector<std::string>{"/m/a b.mid", "\xE2\x80\x8B/z.mid"}));
}

TEST(Settings, Errors) {
    auto lib = no_presets();
    for (const char* bad : {"particles = [\n", "hud = 1\n", "hud = true\nhud = false\n", "theme = 3\n",
                            "recent = [1]\n", "[theme.framing]\nfall_seconds = \"x\"\n", "volume = \"loud\"\n",
                            "whatever = [1e400]\n", "volume = 1e400\n"}) {
        auto r = Settings::parse(bad, lib);
        EXPECT_FALSE(r.has_value()) << bad;
    }
    auto typed = Settings::parse("hud = 1\n", lib);
    ASSERT_FALSE(typed.has_value());
    EXPECT_NE(typed.error().find("hud"), std::string::npos) << typed.error();
    // Unknown keys are ignored.
    EXPECT_TRUE(Settings::parse("whatever = 3\n", lib).has_value());
    // A path holding a NUL would name another file once cut there: a wrong value of its key.
    struct Case {
        const char* text;
        const char* key;
    } nul_paths[] = {
        {"soundfont = \"/a/b\\u0000.sf2\"\n", "`soundfont`"},
        {"recent = [\"/a/x.mid\", \"/a/\\u0000y.mid\"]\n", "`recent`"},
    };
    for (const auto& c : nul_paths) {
        auto r = Settings::parse(c.text, lib);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_NE(r.error().find(c.key), std::string::npos) << r.error();
        EXPECT_NE(r.error().find("NUL"), std::string::npos) << r.error();
    }
}

TEST(Store, WritesThroughTmpAndKeepsRunOnlyValuesOut) {
    TempDir t;
    Store store;
    store.path = t.path() / "sub" / "settings.toml";
    Settings disk;
    disk.theme = builtin("default");
    store.on_disk = disk;
    // This run: bloom forced off, the amber look from the command line.
    store.run_only.bloom = false;
    store.run_only.look = std::pair{std::string("amber"), builtin("amber")};
    Settings live = disk;
    live.bloom = false;
    live.preset = "amber";
    live.theme = builtin("amber");
    live.hud = true;  // a real change
    store.write(live);
    const std::string text = slurp(*store.path);
    EXPECT_NE(text.find("bloom = true"), std::string::npos) << text;
    EXPECT_NE(text.find("hud = true"), std::string::npos) << text;
    EXPECT_NE(text.find("preset = \"default\""), std::string::npos) << text;
    EXPECT_FALSE(base::file::has_temporary_sibling(*store.path));
    EXPECT_EQ(store.saved, live);
    // Once the user changes a run-only value, theirs is saved.
    live.bloom = true;
    store.write(live);
    live.bloom = false;
    store.write(live);
    EXPECT_NE(slurp(*store.path).find("bloom = false"), std::string::npos);
}

TEST(Store, FailedWriteKeepsTheSavedCopy) {
    TempDir t;
    std::ofstream(t.path() / "file") << "x";
    Store store;
    store.path = t.path() / "file" / "settings.toml";  // its folder cannot be made
    Settings live;
    live.hud = true;
    store.write(live);
    EXPECT_NE(store.saved, live);
}

TEST(Store, LoadMovesAnUnreadableFileAsideAndWritesDefaultsUnlessLoaded) {
    const std::string defaults = desktop::settings::to_toml(Settings{}, no_presets());
    std::string deep_key = "a";
    for (int i = 1; i < 10000; ++i) deep_key += ".a";
    struct Case {
        const char* what;
        std::optional<std::string> file;  // none: no file at the path
        bool from_file;
        bool broken;  // moved aside to settings.toml.broken
        double volume;
        bool temporary_sibling = false;  // a save's temporary file beside it
    } cases[] = {
        {"absent", std::nullopt, false, false, 0.5},
        {"valid", "volume = 0.25\n", true, false, 0.25},
        {"valid, 89 KB", "volume = 0.25\n# " + std::string(89000, 'x') + "\n", true, false, 0.25},
        {"empty", "", true, false, 0.5},
        {"empty beside a save's temporary file", "", false, true, 0.5, true},
        {"valid beside a save's temporary file", "volume = 0.25\n", true, false, 0.25, true},
        {"a syntax error", "volume = \n", false, true, 0.5},
        {"a wrong type", "volume = \"loud\"\n", false, true, 0.5},
        {"not UTF-8", "preset = \"\xff\"\n", false, true, 0.5},
        {"over 1 MiB", "# " + std::string(1 << 20, 'x') + "\n", false, true, 0.5},
        {"what the TOML reader cannot take", "\xEF\xBB\xBF[#]\n", false, true, 0.5},
        {"what the TOML reader cannot take, after a value", "volume = 0.25\nwhen = 1979-05-27 7]", false, true, 0.5},
        {"a byte-order mark, then a date-time toml++ cannot step back over",
         "\xEF\xBB\xBF" "a = 1" + std::string(115, '_') + "979-05-27 12\n", false, true, 0.5},
        {"a byte-order mark, then a key of 10,000 parts", "\xEF\xBB\xBF" + deep_key + " = 1\n", false, true, 0.5},
    };
    for (const auto& c : cases) {
        TempDir t;
        Store store;
        store.path = t.path() / "nivra" / "settings.toml";
        if (c.file) {
            fs::create_directories(store.path->parent_path());
            std::ofstream(*store.path, std::ios::binary) << *c.file;
        }
        if (c.temporary_sibling) std::ofstream(t.path() / "nivra" / "settings.toml.4242-00c0ffee.tmp") << "volume = 1.0\n";
        const auto loaded = store.load();
        EXPECT_EQ(loaded.from_file, c.from_file) << c.what;
        EXPECT_EQ(loaded.settings.volume, c.volume) << c.what;
        EXPECT_EQ(store.saved, loaded.settings) << c.what;
        EXPECT_FALSE(store.save_at.has_value()) << c.what;
        // A file read whole is left as it was; anything else is replaced by the defaults.
        EXPECT_EQ(slurp(*store.path), c.from_file ? *c.file : defaults) << c.what;
        auto broken = *store.path;
        broken += ".broken";
        EXPECT_EQ(fs::exists(broken), c.broken) << c.what;
        if (c.broken) {
            EXPECT_EQ(slurp(broken), *c.file) << c.what;
        }
    }

    Store nowhere;  // no configuration folder: defaults, nothing written
    const auto loaded = nowhere.load();
    EXPECT_FALSE(loaded.from_file);
    EXPECT_EQ(loaded.settings, Settings{});
}

// Every unreadable file is kept: a later one never replaces an earlier copy,
// whatever holds the name (a folder, say).
TEST(Store, LoadNeverMovesAnUnreadableFileOverAnEarlierCopy) {
    TempDir t;
    const fs::path path = t.path() / "settings.toml";
    fs::create_directory(t.path() / "settings.toml.broken.2");
    const struct {
        std::string file;
        std::string copy;  // where it goes
        std::string logged;
    } starts[] = {
        {"volume = \n", ".broken", "moved the unreadable file to " + path.string() + ".broken\n"},
        {"volume = \"loud\"\n", ".broken.3",
         "moved the unreadable file to " + path.string() + ".broken.3, since " + path.string() +
             ".broken holds an earlier one\n"},
        {"[[\n", ".broken.4", "moved the unreadable file to " + path.string() + ".broken.4, since"},
    };
    for (const auto& start : starts) {
        std::ofstream(path, std::ios::binary) << start.file;
        SettingsLog log;
        Store store;
        store.path = path;
        EXPECT_FALSE(store.load().from_file) << start.file;
        EXPECT_EQ(slurp(path), desktop::settings::to_toml(Settings{}, no_presets())) << start.file;
        EXPECT_NE(log.text().find(start.logged), std::string::npos) << log.text();
    }
    for (const auto& start : starts) EXPECT_EQ(slurp(t.path() / ("settings.toml" + start.copy)), start.file);
    EXPECT_TRUE(fs::is_directory(t.path() / "settings.toml.broken.2"));
}

// An unreadable file that cannot be moved aside stays as it is: the run uses
// the defaults and never writes them over it.
TEST(Store, AnUnreadableFileThatCannotBeMovedIsNeverWrittenOver) {
    const std::string file = "volume = \n";
    const struct {
        const char* what;
        std::string name;
        int copies;  // earlier copies already beside it
        std::string logged;
    } cases[] = {
        {"its name too long for one more suffix", std::string(250, 's'), 0, ".broken: File name too long)"},
        {"every name for a copy taken", "settings.toml", 1000,
         "(no free name: 1000 copies of unreadable files are there)"},
    };
    for (const auto& c : cases) {
        TempDir t;
        const fs::path path = t.path() / c.name;
        std::ofstream(path, std::ios::binary) << file;
        put_copies(t.path(), c.name, c.copies);
        SettingsLog log;
        Store store;
        store.path = path;
        const auto loaded = store.load();
        EXPECT_FALSE(loaded.from_file) << c.what;
        EXPECT_EQ(loaded.settings, Settings{}) << c.what;
        const std::string text = log.text();
        EXPECT_NE(text.find("could not move the unreadable file aside"), std::string::npos) << text;
        EXPECT_NE(text.find(c.logged + "; it stays as it is"), std::string::npos) << text;
        EXPECT_NE(text.find(path.string() + " is unreadable ("), std::string::npos) << text;
        Settings changed;
        changed.hud = true;
        store.write(changed);
        EXPECT_EQ(slurp(path), file) << c.what;
        EXPECT_NE(store.saved, changed) << c.what;
        EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1 + c.copies) << c.what;
    }
}

// Where the rename without replacing is refused as unavailable (an old kernel or
// a seccomp filter: ENOSYS; a file system without the flag: EINVAL, EOPNOTSUPP)
// the file still moves, by a link and an unlink, never over an earlier copy; a
// refusal that concerns the file itself leaves it where it is.
TEST(Store, MovingAsideWorksWhereTheRenameWithoutReplacingIsMissing) {
    static int refusal = 0;  // what the rename below answers; a plain function pointer carries no state
    const auto refused = [](const char*, const char*) {
        errno = refusal;
        return -1;
    };
    const std::string file = "volume = \n";
    const struct {
        const char* what;
        int refusal;
        int copies;  // earlier copies already beside it
        std::optional<std::string> copy;  // where it goes; none: it stays
        std::string error;
    } cases[] = {
        {"no such call", ENOSYS, 0, ".broken", ""},
        {"no such call, beside earlier copies", ENOSYS, 2, ".broken.3", ""},
        {"not supported", EOPNOTSUPP, 0, ".broken", ""},
        {"a file system without the flag", EINVAL, 1, ".broken.2", ""},
        {"no permission", EACCES, 0, std::nullopt, ".broken: Permission denied"},
    };
    for (const auto& c : cases) {
        TempDir t;
        const fs::path path = t.path() / "settings.toml";
        std::ofstream(path, std::ios::binary) << file;
        put_copies(t.path(), "settings.toml", c.copies);
        refusal = c.refusal;
        const auto moved = desktop::settings::move_aside(path, refused);
        if (c.copy) {
            ASSERT_TRUE(moved.has_value()) << c.what << ": " << moved.error();
            EXPECT_EQ(*moved, t.path() / ("settings.toml" + *c.copy)) << c.what;
            EXPECT_EQ(slurp(*moved), file) << c.what;
            EXPECT_FALSE(fs::exists(path)) << c.what;
        } else {
            ASSERT_FALSE(moved.has_value()) << c.what;
            EXPECT_NE(moved.error().find(c.error), std::string::npos) << moved.error();
            EXPECT_EQ(slurp(path), file) << c.what;
        }
        for (const auto& e : fs::directory_iterator(t.path())) {  // the earlier copies are untouched
            if (e.path() != path && (!moved || e.path() != *moved)) {
                EXPECT_EQ(slurp(e.path()), "x") << e.path();
            }
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1 + c.copies) << c.what;
    }
}

// "Reset everything" ends the hold: the file is tried once more, and when it
// still cannot be moved the user's reset is saved over it.
TEST(Store, ResettingEverythingSavesAgainAfterAFileThatCouldNotBeMoved) {
    const std::string file = "volume = \n";
    for (const bool freed : {false, true}) {
        TempDir t;
        const fs::path path = t.path() / "settings.toml";
        std::ofstream(path, std::ios::binary) << file;
        put_copies(t.path(), "settings.toml", 1000);
        SettingsLog log;
        Store store;
        store.path = path;
        store.load();
        ASSERT_TRUE(store.leave_file);
        if (freed) fs::remove(t.path() / "settings.toml.broken.7");
        Settings reset;
        reset.recent = {"/music/a.mid"};
        store.reset_everything(reset);
        EXPECT_FALSE(store.leave_file);
        EXPECT_EQ(slurp(path), desktop::settings::to_toml(reset, no_presets())) << freed;
        EXPECT_EQ(store.saved, reset);
        if (freed) {
            EXPECT_EQ(slurp(t.path() / "settings.toml.broken.7"), file);
            EXPECT_NE(log.text().find("moved the unreadable file to " + path.string() + ".broken.7"), std::string::npos)
                << log.text();
        } else {
            EXPECT_NE(log.text().find("everything was reset, so the defaults are saved over the unreadable " +
                                      path.string()),
                      std::string::npos)
                << log.text();
        }
    }
}

// A temporary file whose writer was killed mid-save is taken into account by
// the load, then removed; one whose writer still runs is left to it.
TEST(Store, LoadRemovesTheTemporariesNoWriterHoldsAfterLookingAtThem) {
    TempDir t;
    Store store;
    store.path = t.path() / "settings.toml";
    std::ofstream(*store.path) << "";
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const fs::path stale = t.path() / ("settings.toml." + std::to_string(dead) + "-0a1b2c3d.tmp");
    std::ofstream(stale) << "volume = 1.0\n";
    // A save under way holds its file's lock, whatever id its name carries
    // (another copy's in a sandbox sharing this folder).
    const fs::path running = t.path() / ("settings.toml." + std::to_string(dead) + "-1a1b2c3d.tmp");
    const auto held = base::file::create_locked(running, 0666);
    ASSERT_TRUE(held.has_value());
    const auto loaded = store.load();
    EXPECT_FALSE(loaded.from_file);  // the empty file beside a save's temporary file is set aside
    auto broken = *store.path;
    broken += ".broken";
    EXPECT_TRUE(fs::exists(broken));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(running));
}
