// The user preset library, and the table diff and merge.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.hpp"
#include "filetest/temp_dir.hpp"
#include "themes/library.hpp"
#include "themes/pack.hpp"

namespace fs = std::filesystem;
using themes::Theme;
using themes::library::Library;

namespace {

// Collects what the library logs.
std::ostringstream& captured() {
    // A static stream collects what the library logs. The lambda runs only once: it takes or
    // registers the "themes::library" logger, points its single sink at the stream and writes the
    // level name before each message.
    static std::ostringstream out;
    static bool attached = [] {
        auto logger = spdlog::get("themes::library");
        if (!logger) {
            logger = std::make_shared<spdlog::logger>("themes::library");
            spdlog::register_logger(logger);
        }
        // Existing sinks are removed so that the log text goes only to the stream the tests read.
        logger->sinks().clear();
        logger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_st>(out));
        logger->set_pattern("%l %v");
        return true;
    }();
    (void)attached;
    // Each call empties the buffer. Call captured() right before the action whose log is checked,
    // and read it after.
    out.str("");
    return out;
}

// A temporary folder for one test. tmp is declared before path because path is initialised from
// it.
struct Folder {
    filetest::TempDir tmp{"nivra-themes"};
    const fs::path path = tmp.path();
    // The stream is a temporary, so the file is flushed and closed before write returns. An
    // existing file is overwritten.
    void write(const std::string& name, const std::string& text) const { std::ofstream(path / name) << text; }
};

// Keeps the library's own order, so comparing with a sorted list also checks the sorting.
std::vector<std::string> slugs(const Library& l) {
    std::vector<std::string> out;
    for (const auto& p : l.presets) out.push_back(p.slug);
    return out;
}

}  // namespace

// Slugs are lowercased ASCII letters and digits. Each run of other bytes, including multi-byte
// UTF-8 characters and underscores, becomes one hyphen, and hyphens at either end are dropped. A
// name with no letter or digit gives "".
TEST(Library, Slug) {
    struct Case {
        const char* name;
        const char* slug;
    };
    const Case cases[] = {
        {"Amber glass", "amber-glass"}, {"  Hello, World!  ", "hello-world"}, {"Caf\xC3\xA9 au lait", "caf-au-lait"},
        {"2024 Mix", "2024-mix"},       {"---", ""},                          {"", ""},
        {"\xC3\xA9t\xC3\xA9", "t"},     {"a__b", "a-b"},
    };
    for (const Case& c : cases) EXPECT_EQ(themes::library::slug(c.name), c.slug) << c.name;
}

TEST(Library, SaveWritesTheFileAndKeepsTheListSorted) {
    Folder dir;
    // The nested folders do not exist yet; save has to create them.
    Library lib{dir.path / "nested" / "presets", {}};
    Theme look;
    look.bloom.strength = 2.0f;
    // The slug comes from the name after trimming. The leading space and tab and the trailing
    // three-byte character are also trimmed from the name stored in the file, which reads back as
    // "My Look".
    auto saved = lib.save(" \t My Look \xE3\x80\x80", look);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, "my-look");
    const fs::path file = dir.path / "nested" / "presets" / "my-look.toml";
    auto text = base::file::read_text(file, base::file::text_cap);
    ASSERT_TRUE(text);
    auto back = Theme::parse(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "My Look");
    EXPECT_EQ(back->bloom.strength, 2.0f);
    // After a successful save no file.tmp is left beside the preset.
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    // Same slug again replaces; a new one is sorted in.
    look.bloom.strength = 1.0f;
    // "my look" gives the existing slug, so it replaces that entry in place. The name is stored as
    // given, and the path stays the same.
    ASSERT_TRUE(lib.save("my look", look));
    ASSERT_TRUE(lib.save("A first", look));
    EXPECT_EQ(slugs(lib), (std::vector<std::string>{"a-first", "my-look"}));
    EXPECT_EQ(lib.presets[1].theme.name, "my look");
    EXPECT_EQ(lib.presets[1].theme.bloom.strength, 1.0f);
    EXPECT_EQ(lib.presets[1].path, file);
}

TEST(Library, SaveFailuresAreMessages) {
    Folder dir;
    Library lib{dir.path, {}};
    // A name that is blank, or that has no ASCII letter or digit and so gives an empty slug, is
    // refused.
    EXPECT_EQ(lib.save("  ", Theme{}).error(), "A preset needs a name");
    EXPECT_EQ(lib.save("\xC3\xA9\xC3\xA9", Theme{}).error(), "A preset needs a name");
    // The slug "amber-glass" matches a built-in preset. The message quotes the trimmed name.
    EXPECT_EQ(lib.save(" Amber Glass ", Theme{}).error(), "Amber Glass is a built-in preset; choose another name");
    // A default Library has no folder at all.
    EXPECT_EQ(Library{}.save("Mine", Theme{}).error(), "No presets directory on this system");

    // A regular file where the folder should be.
    dir.write("file", "x");
    Library blocked{dir.path / "file", {}};
    auto r = blocked.save("Mine", Theme{});
    ASSERT_FALSE(r);
    // rfind(prefix, 0) == 0 is a starts-with test. The reason from the system follows the colon
    // and is not compared.
    EXPECT_EQ(r.error().rfind("Could not write " + (dir.path / "file" / "mine.toml").string() + ": ", 0), 0u)
        << r.error();

    // A folder named like the preset file: the rename cannot replace it.
    fs::create_directories(dir.path / "mine.toml" / "inside");
    r = lib.save("Mine", Theme{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Could not write " + (dir.path / "mine.toml").string() + ": ", 0), 0u) << r.error();

    // A name too long for a file name.
    r = lib.save(std::string(300, 'x'), Theme{});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("File name too long"), std::string::npos) << r.error();
    // None of the failed saves added an entry.
    EXPECT_TRUE(lib.presets.empty());
}

// Only names ending in lowercase ".toml" are read, so notes.txt and upper.TOML are passed over. A
// listed preset's slug is its file stem unchanged, capitals and space included.
TEST(Library, RescanReadsTheFolder) {
    Folder dir;
    const std::string valid = "name = \"Mine\"\n[bloom]\nstrength = 2.5\n";
    for (const char* f : {"b.toml", "A.toml", "a.toml", "notes.txt", "upper.TOML", "Amber.toml", "My Look.toml"})
        dir.write(f, valid);
    dir.write("amber.toml", valid);
    dir.write("broken.toml", "name = [\n");
    // 300 does not fit key_low, so a file that parses as TOML can still be refused with a TOML
    // parse error.
    dir.write("wrong.toml", "[framing]\nkey_low = 300\n");
    dir.write("huge.toml", std::string(base::file::text_cap + 1, '#'));
    dir.write("latin1.toml", "name = \"\xE9\"\n");
    // A file name with a newline and a terminal escape, to check that the log prints it escaped.
    dir.write("forged\n\x1b[31mline.toml", "name = [\n");  // a name that would split and colour the line
    ::mkfifo((dir.path / "pipe.toml").c_str(), 0600);
    fs::create_directories(dir.path / "folder.toml");

    auto& log = captured();
    Library lib{dir.path, {}};
    lib.rescan();
    // Sorted by byte value, so capitals come first. "amber" is absent because it has the same name
    // as a built-in, while "Amber" is kept because that comparison is case-sensitive.
    EXPECT_EQ(slugs(lib), (std::vector<std::string>{"A", "Amber", "My Look", "a", "b"}));
    EXPECT_EQ(lib.presets[0].theme.bloom.strength, 2.5f);
    EXPECT_EQ(lib.presets[0].path, dir.path / "A.toml");

    const std::string warnings = log.str();
    auto has = [&](const std::string& s) { return warnings.find(s) != std::string::npos; };
    EXPECT_TRUE(has("warning presets: " + (dir.path / "amber.toml").string() +
                    " shadows the built-in \"amber\" and is ignored"))
        << warnings;
    EXPECT_TRUE(has("presets: " + (dir.path / "broken.toml").string() + " is unreadable: TOML parse error"));
    EXPECT_TRUE(has("presets: " + (dir.path / "wrong.toml").string() + " is unreadable: TOML parse error"));
    EXPECT_TRUE(has("invalid value: integer `300`"));
    // Refused files are logged with the same texts as every other file the program reads.
    EXPECT_TRUE(has("presets: " + (dir.path / "huge.toml").string() + " is unreadable: larger than the 64 KiB limit\n"));
    EXPECT_TRUE(has("presets: " + (dir.path / "latin1.toml").string() +
                    " is unreadable: stream did not contain valid UTF-8\n"));
    EXPECT_TRUE(has("presets: " + (dir.path / "pipe.toml").string() + " is unreadable: not a regular file (a FIFO)\n"));
    EXPECT_TRUE(has("presets: " + (dir.path / "folder.toml").string() + " is unreadable: is a directory\n"));
    EXPECT_TRUE(has("presets: " + dir.path.string() + "/forged\\n\\u{1b}[31mline.toml is unreadable: TOML parse error"))
        << warnings;
    EXPECT_FALSE(has("forged\n"));

    // Lookups: built-in first, then exact slug, else nothing / "default".
    EXPECT_EQ(lib.resolve("midnight"), themes::pack::find("midnight")->theme);
    ASSERT_TRUE(lib.resolve("Amber"));
    EXPECT_EQ(lib.resolve("Amber")->name, "Mine");
    EXPECT_FALSE(lib.resolve("AMBER"));
    EXPECT_FALSE(lib.resolve("nothing"));
    // base falls back to a default Theme when nothing resolves.
    EXPECT_EQ(lib.base("nothing"), Theme{});
    EXPECT_EQ(lib.base("My Look").bloom.strength, 2.5f);

    // Saving "My Look" writes a second file beside the hand-made one.
    ASSERT_TRUE(lib.save("My Look", Theme{}));
    EXPECT_EQ(slugs(lib), (std::vector<std::string>{"A", "Amber", "My Look", "a", "b", "my-look"}));
}

TEST(Library, RescanWithoutAFolder) {
    auto& log = captured();
    // Rescanning with no folder, or with a folder that does not exist, empties the list, even
    // entries added by hand, and logs nothing.
    Library none;
    none.rescan();
    EXPECT_TRUE(none.presets.empty());
    Library missing{fs::temp_directory_path() / "nivra-no-such-folder", {}};
    missing.presets.push_back({"x", {}, Theme{}});
    missing.rescan();
    EXPECT_TRUE(missing.presets.empty());
    EXPECT_EQ(log.str(), "");

    Folder dir;
    dir.write("plain", "x");
    // A regular file given as the folder is logged as unreadable and leaves the list empty.
    Library file{dir.path / "plain", {}};
    file.rescan();
    EXPECT_TRUE(file.presets.empty());
    EXPECT_NE(log.str().find("presets: cannot read " + (dir.path / "plain").string() + ": "), std::string::npos)
        << log.str();
}

namespace lib = themes::library;

// diff keeps only the keys whose values differ, reducing nested tables to their changed keys. A
// changed colour is stored whole, with all four channels, and a changed channel list is stored
// whole.
TEST(Diff, RecordsOnlyWhatDiffers) {
    const Theme base;
    EXPECT_TRUE(lib::diff(lib::table(base), lib::table(base)).empty());

    Theme named;
    named.name = "Other";
    auto d = lib::diff(lib::table(named), lib::table(base));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(*d.find("name")->as_string(), "Other");

    Theme alpha;
    alpha.colors.white_key.a = 0.5f;
    d = lib::diff(lib::table(alpha), lib::table(base));
    ASSERT_EQ(d.size(), 1u);
    const auto& colors = *d.find("colors")->as_table();
    ASSERT_EQ(colors.size(), 1u);
    EXPECT_EQ(colors.find("white_key")->as_array()->size(), 4u);

    Theme two;
    two.colors.channels.resize(2);
    d = lib::diff(lib::table(two), lib::table(base));
    EXPECT_EQ(d.find("colors")->as_table()->find("channels")->as_array()->size(), 2u);

    themes::toml::Table i, f;
    i.push_back("n", 3);
    f.push_back("n", 3.0);
    // An integer 3 and a float 3.0 count as different, so the type of a value matters as well as
    // its number.
    EXPECT_EQ(lib::diff(i, f).size(), 1u);
}

// merged lays the overlay over the base. Nested tables are merged key by key, and any other
// overlay value replaces the base one, even turning a scalar into a table ("a") or a table into a
// scalar ("t"). Base keys keep their order, and new keys follow.
TEST(Diff, MergeLaysTheOverlayOver) {
    auto base = themes::toml::parse("a = 1\n[bloom]\nthreshold = 0.3\nstrength = 0.9\n[t]\nx = 1\n");
    ASSERT_TRUE(base);
    EXPECT_TRUE(themes::toml::equal(lib::merged(*base, {}), *base));

    auto overlay = themes::toml::parse("t = 5\nnew = true\n[bloom]\nstrength = 2.0\n[a]\ny = 1\n");
    ASSERT_TRUE(overlay);
    auto m = lib::merged(*base, *overlay);
    std::vector<std::string> order;
    for (const auto& [k, v] : m) order.push_back(k);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "bloom", "t", "new"}));
    EXPECT_TRUE(m.find("a")->is_table());
    EXPECT_EQ(*m.find("t")->as_integer(), 5);
    EXPECT_EQ(*m.find("bloom")->as_table()->find("threshold")->as_float(), 0.3);
    EXPECT_EQ(*m.find("bloom")->as_table()->find("strength")->as_float(), 2.0);
}

// For every ordered pair, including a preset with itself, diffing a look against a base and
// merging the result back onto that base gives the look exactly.
TEST(Diff, EveryPairOfPresetsRoundTrips) {
    for (const auto& look : themes::pack::presets())
        for (const auto& base : themes::pack::presets()) {
            auto stored = lib::diff(lib::table(look.theme), lib::table(base.theme));
            auto back = Theme::from_table(lib::merged(lib::table(base.theme), std::move(stored)));
            ASSERT_TRUE(back) << look.id << " on " << base.id;
            EXPECT_EQ(*back, look.theme) << look.id << " on " << base.id;
        }
}

// The stored diff holds only the bloom strength, so later changes to the base's threshold and
// radius show through after merging.
TEST(Diff, StoredChangesFollowAChangedBase) {
    Theme base;
    Theme look = base;
    look.bloom.strength = 2.0f;
    auto stored = lib::diff(lib::table(look), lib::table(base));
    base.bloom.threshold = 0.5f;
    base.notes.radius = 0.1f;
    auto back = Theme::from_table(lib::merged(lib::table(base), std::move(stored)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bloom.strength, 2.0f);
    EXPECT_EQ(back->bloom.threshold, 0.5f);
    EXPECT_EQ(back->notes.radius, 0.1f);
}

// Stems must be strict UTF-8. Two- and four-byte characters are listed. Overlong forms,
// surrogates, values past the Unicode maximum, cut-off sequences and lone Latin-1 bytes are
// skipped without a log line.
TEST(Library, RescanSkipsFilesWhoseStemIsNotStrictUtf8) {
    Folder dir;
    const std::string valid = "name = \"Mine\"\n";
    struct Case {
        const char* name;
        std::string stem;
        bool listed;
    } const cases[] = {
        {"two-byte character", "caf\xC3\xA9", true},
        {"four-byte character", "\xF0\x9F\x8E\xB9", true},
        {"overlong form", "a\xE0\x80\x80", false},
        {"surrogate", "b\xED\xA0\x80", false},
        {"above U+10FFFF", "c\xF4\x90\x80\x80", false},
        {"truncated sequence", "d\xE2\x82", false},
        {"latin-1 byte", "e\xE9", false},
    };
    for (const auto& c : cases) dir.write(c.stem + ".toml", valid);
    auto& log = captured();
    Library lib{dir.path, {}};
    lib.rescan();
    const std::vector<std::string> listed = slugs(lib);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::find(listed.begin(), listed.end(), c.stem) != listed.end(), c.listed);
    }
    // Only the two valid stems are listed.
    EXPECT_EQ(listed.size(), 2u);
    // Skipped silently.
    EXPECT_EQ(log.str(), "");
}
