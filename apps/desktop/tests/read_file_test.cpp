/*
 * Exercises read_capped and read_prefix on real files in a temporary directory. Regular files are
 * read up to an inclusive byte cap. FIFOs, devices, directories, oversized sparse files and
 * missing paths are each refused with a fixed message. read_prefix returns exactly the first n
 * bytes or nothing. Each test makes its own TempDir, which is cleared on creation and removed on
 * destruction.
 */
#include "desktop/read_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// The directory name carries the process id, so test processes running at the same time do not
// share it. It is wiped first so leftovers from an earlier crashed run are gone.
struct TempDir {
    fs::path dir = fs::temp_directory_path() / ("read-file-" + std::to_string(::getpid()));
    TempDir() {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~TempDir() { fs::remove_all(dir); }
};
}  // namespace

TEST(ReadCapped, ReadsRegularFilesUpToTheCap) {
    TempDir t;
    const auto small = t.dir / "small";
    std::ofstream(small) << "MThd1234";
    // The cap is inclusive: an 8-byte file reads with a cap of 8 and is refused with a cap of 7.
    auto r = desktop::read_capped(small, 8);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, "MThd1234");
    auto over = desktop::read_capped(small, 7);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message, "larger than the 7 bytes limit");
    const auto empty = t.dir / "empty";
    // A temporary ofstream creates an empty file, which reads as an empty string rather than an
    // error.
    std::ofstream{empty};
    EXPECT_EQ(desktop::read_capped(empty, 8).value_or("x"), "");
}

TEST(ReadCapped, RefusesWhatIsNotARegularFileWithoutBlocking) {
    TempDir t;
    const auto fifo = t.dir / "fifo";
    // Opening a FIFO for reading waits for a writer, so this case would hang if the file were
    // opened before its type is checked.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto sparse = t.dir / "sparse";
    {
        std::ofstream s(sparse);
    }
    // The file's size is 512 MiB plus one byte, one byte over midi_cap, with no data written. Only
    // its size can trigger the refusal.
    ASSERT_EQ(::truncate(sparse.c_str(), (off_t(512) << 20) + 1), 0);  // no data blocks, just a size
    struct Case {
        fs::path path;
        std::size_t cap;
        std::string message;
    } cases[] = {
        {fifo, desktop::text_cap, "not a regular file (a FIFO)"},
        {"/dev/zero", desktop::text_cap, "not a regular file (a character device)"},
        {t.dir, desktop::text_cap, "is a directory"},
        {sparse, desktop::midi_cap, "larger than the 512 MiB limit"},
        {t.dir / "missing", desktop::text_cap, "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = desktop::read_capped(c.path, c.cap);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().message, c.message) << c.path;
    }
    // Besides the message, the error carries the system error code.
    auto missing = desktop::read_capped(t.dir / "missing", 10);
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(ReadPrefix, ExactlyTheFirstBytes) {
    TempDir t;
    const auto f = t.dir / "f";
    std::ofstream(f) << "MThd and more";
    EXPECT_EQ(desktop::read_prefix(f, 4).value_or(""), "MThd");
    const auto s = t.dir / "s";
    std::ofstream(s) << "MTh";
    // A file shorter than the prefix gives no value rather than a short string.
    EXPECT_FALSE(desktop::read_prefix(s, 4).has_value());
    EXPECT_FALSE(desktop::read_prefix(t.dir, 4).has_value());
}
