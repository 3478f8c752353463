/*
 * Tests how a firmware image is opened, sized and read through CFirmwareFile: from a path, from
 * the end of the program's own file, or from memory after vx::LoadImage. An empty path selects the
 * appended image, looked up in the file named by SetSelfExecutablePath, so that call has to
 * precede Open. The builders at the top make the bytes, the fixture writes them to a temporary
 * directory, and ReadToEnd collects what comes back for comparison. A refusal shows as result 0,
 * with the reason in GetLastOpenFailure. The SHA-256 used as an image's fingerprint is checked
 * against known digests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/firmware_file.h"
#include "sim/virtual/virtual_platform.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The ull suffix keeps products in 64 bits: 5 * kGiB is 5368709120, more than 32 bits hold.
constexpr uint64_t kGiB = 1ull << 30;

// Within a run of 256 bytes all values differ, because 7 is odd, and i >> 8 shifts each following
// run by one. With seed 1, byte 0 is 1, byte 1 is 8 and byte 256 is 2, so a 256-byte block that is
// repeated, skipped or swapped with its neighbour shows up in a comparison.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7u + (i >> 8));
    return b;
}

// Name field, marker and big-endian length, as appended behind an image.
// The name field holds visible bytes so that a read running into it shows.
Bytes Trailer(uint32_t n, const uint8_t (&marker)[4] = {0x11, 0x22, 0x33, 0x44}) {
    // The name is padded with zeros to 256 bytes; the marker and the length add 4 each, which
    // gives the 264 bytes that the size checks in these tests count with. A length of 600 (0x258)
    // is stored as 00 00 02 58.
    Bytes t(256, 0);
    const std::string name = "vx-image-name.bin";
    std::copy(name.begin(), name.end(), t.begin());
    t.insert(t.end(), std::begin(marker), std::end(marker));
    t.push_back(static_cast<uint8_t>(n >> 24));
    t.push_back(static_cast<uint8_t>(n >> 16));
    t.push_back(static_cast<uint8_t>(n >> 8));
    t.push_back(static_cast<uint8_t>(n));
    return t;
}

// A program file: `programSize` bytes of program, then `image`, then a
// trailer announcing `declaredN` bytes.
Bytes ProgramWithImage(size_t programSize, const Bytes& image, uint32_t declaredN) {
    Bytes file(programSize, 0xC3);
    file.insert(file.end(), image.begin(), image.end());
    // declaredN is not taken from image.size(), so a test can announce a length that the file does
    // not hold.
    const Bytes t = Trailer(declaredN);
    file.insert(file.end(), t.begin(), t.end());
    return file;
}

struct ReadResult {
    std::vector<int> counts;  // every Read's result, the final 0 included
    Bytes data;
};

ReadResult ReadToEnd(CFirmwareFile& file, int block) {
    ReadResult r;
    Bytes buf(static_cast<size_t>(block));
    // The bound ends the loop, and lets the test fail, should Read go on returning positive counts
    // and never report the end.
    for (int guard = 0; guard < 100000; ++guard) {
        const int n = file.Read(buf.data(), block);
        // Recorded before the check, so the closing 0 or a negative result is part of what the
        // tests compare.
        r.counts.push_back(n);
        if (n <= 0) break;
        r.data.insert(r.data.end(), buf.begin(), buf.begin() + n);
    }
    return r;
}

class FirmwareFileTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = tmp_.path(); }

    // Truncation lets a test write the same name repeatedly without leftovers from a longer
    // version. The stream closes on return, so the content is complete before the caller opens the
    // path.
    std::string Write(const std::string& name, const Bytes& bytes) {
        const fs::path p = dir_ / name;
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good()) << p;
        return p.string();
    }

    // A sparse file of `size` bytes whose last bytes are `tail`. Costs no
    // disk beyond the tail. Empty string when the file system refuses.
    std::string Sparse(const std::string& name, uint64_t size, const Bytes& tail = {}) {
        const fs::path p = dir_ / name;
        { std::ofstream create(p, std::ios::binary); }
        std::error_code ec;
        // The file must exist before it can be resized, which is why the stream above creates it
        // and closes first. The added range reads as zeros.
        fs::resize_file(p, size, ec);
        if (ec) return {};
        if (!tail.empty()) {
            // Opened for reading as well as writing, since output mode alone would truncate the
            // file to nothing. The tail overwrites the last bytes and leaves the size as it is; it
            // must not be longer than size, or the unsigned subtraction below wraps.
            std::fstream io(p, std::ios::binary | std::ios::in | std::ios::out);
            io.seekp(static_cast<std::streamoff>(size - tail.size()));
            io.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
            if (!io.good()) return {};
        }
        return p.string();
    }

    vxtest::TempDir tmp_;
    fs::path dir_;
    vx::virt::VirtualPlatform platform_;
};

// --- images opened by path -------------------------------------------------

TEST_F(FirmwareFileTest, ImageOf1000BytesReadsIn256ByteBlocks) {
    const Bytes image = Pattern(1000, 1);
    CFirmwareFile file(&platform_);
    ASSERT_EQ(file.Open(Write("app.bin", image)), 1);
    EXPECT_EQ(file.GetSize(), 1000);

    const ReadResult r = ReadToEnd(file, 256);
    // 1000 = 3 * 256 + 232, so the last block comes back short, and the end is reported by a
    // separate 0.
    EXPECT_EQ(r.counts, (std::vector<int>{256, 256, 256, 232, 0}));
    EXPECT_EQ(r.data, image);
    // The end stays the end.
    uint8_t b = 0;
    EXPECT_EQ(file.Read(&b, 1), 0);
}

TEST_F(FirmwareFileTest, CloseEndsReadingAndReopenStartsAtFirstByte) {
    const Bytes image = Pattern(600, 9);
    const std::string path = Write("app.bin", image);
    CFirmwareFile file(&platform_);
    ASSERT_EQ(file.Open(path), 1);
    Bytes buf(256);
    ASSERT_EQ(file.Read(buf.data(), 256), 256);

    file.Close();
    EXPECT_FALSE(file.IsOpen());
    // Reading a closed image gives 0, the same as reaching the end, so only IsOpen tells the two
    // apart.
    EXPECT_EQ(file.Read(buf.data(), 256), 0);
    file.Close();  // closing a closed image does nothing
    EXPECT_EQ(file.Read(buf.data(), 256), 0);

    ASSERT_EQ(file.Open(path), 1);
    EXPECT_EQ(ReadToEnd(file, 256).data, image);
}

TEST_F(FirmwareFileTest, SecondOpenKeepsTheImageAlreadyOpen) {
    const Bytes first = Pattern(1000, 3);
    const Bytes second = Pattern(10, 200);
    CFirmwareFile file(&platform_);
    ASSERT_EQ(file.Open(Write("first.bin", first)), 1);
    Bytes head(100);
    ASSERT_EQ(file.Read(head.data(), 100), 100);

    // Neither another path nor the appended image replaces it, and the read
    // position stays where it was.
    platform_.SetSelfExecutablePath(Write("prog", ProgramWithImage(50, second, 10)));
    // Open returns 1 here although nothing new is opened, so the size decides: 1000 is the first
    // image, 10 would be the second. The program file set above carries a usable image, so the
    // empty path would succeed if it were tried.
    EXPECT_EQ(file.Open(Write("second.bin", second)), 1);
    EXPECT_EQ(file.Open(""), 1);
    EXPECT_EQ(file.GetSize(), 1000);

    const ReadResult rest = ReadToEnd(file, 256);
    EXPECT_EQ(rest.data, Bytes(first.begin() + 100, first.end()));
}

TEST_F(FirmwareFileTest, ReadOnlyFileOpens) {
    const Bytes image = Pattern(300, 5);
    const std::string path = Write("ro.bin", image);
    // Replacing the mode removes the owner's write bit, so for an ordinary user an open that also
    // asked for write access would fail.
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    CFirmwareFile file(&platform_);
    ASSERT_EQ(file.Open(path), 1);
    EXPECT_EQ(file.GetSize(), 300);
    EXPECT_EQ(ReadToEnd(file, 256).data, image);
}

TEST_F(FirmwareFileTest, UnreadableFileIsRefused) {
#if defined(_WIN32)
    GTEST_SKIP() << "a file's mode bits do not lock its owner out on Windows";
#else
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
#endif
    const std::string path = Write("locked.bin", Pattern(100, 1));
    fs::permissions(path, fs::perms::none, fs::perm_options::replace);
    CFirmwareFile file(&platform_);
    EXPECT_EQ(file.Open(path), 0);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetLastOpenFailure().kind, vx::ImageOpenError::PermissionDenied);
}

TEST_F(FirmwareFileTest, BadPathsGiveAClearResult) {
    struct Case {
        const char* what;
        std::string path;
        int opens;
        vx::ImageOpenError why;
        // 0 means that the case does not check the system's error code.
        int systemError = 0;
    };
    fs::create_directory(dir_ / "folder.bin");
    const std::string plain = Write("file.bin", Pattern(10, 1));
    std::error_code linkError;
    // The link's target is its own name, so resolving it never ends and the system gives up with
    // ELOOP. A failure to create it goes into linkError rather than an exception, and the loop
    // below then skips this case.
    fs::create_symlink("loop.bin", dir_ / "loop.bin", linkError);  // none on Windows
    const Case cases[] = {
        {"missing file", (dir_ / "nope.bin").string(), 0, vx::ImageOpenError::NotFound},
        {"directory", (dir_ / "folder.bin").string(), 0, vx::ImageOpenError::IsDirectory},
        {"device", "/dev/null", 0, vx::ImageOpenError::NotRegularFile},
        {"path through a file", plain + "/x.bin", 0, vx::ImageOpenError::Other, ENOTDIR},
        {"symbolic-link loop", (dir_ / "loop.bin").string(), 0, vx::ImageOpenError::Other, ELOOP},
        {"empty file", Write("empty.bin", {}), 1, vx::ImageOpenError::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (linkError && c.systemError == ELOOP) continue;
#if defined(_WIN32)
        if (c.path == "/dev/null") continue;  // no device files there
#endif
        CFirmwareFile file(&platform_);
        EXPECT_EQ(file.Open(c.path), c.opens);
        EXPECT_EQ(file.GetLastOpenFailure().kind, c.why);
        if (c.systemError) {
            EXPECT_EQ(file.GetLastOpenFailure().systemError, c.systemError);
        }
        // An empty image has size 0 and reads 0 bytes, just like a refused one; the result of Open
        // and IsOpen are what separate them.
        EXPECT_EQ(file.IsOpen(), c.opens == 1);
        EXPECT_EQ(file.GetSize(), 0);
        uint8_t buf[16];
        EXPECT_EQ(file.Read(buf, 16), 0);
    }
}

TEST_F(FirmwareFileTest, FileTooLargeForAnImageIsRefused) {
    // Past the image limit the size no longer fits the int the procedures
    // count with; at the limit it still opens.
    struct Case {
        const char* what;
        uint64_t size;
        int opens;
    };
    // The sizes above 4 GiB catch a size cut to 32 bits: 4 GiB + 1 would become 1 and pass for a
    // tiny image. The failure must also report the full size, which the 64-bit comparison below
    // checks.
    const Case cases[] = {
        {"at the limit", static_cast<uint64_t>(CFirmwareFile::kMaxImageSize), 1},
        {"one past the limit", static_cast<uint64_t>(CFirmwareFile::kMaxImageSize) + 1, 0},
        {"2 GiB", 2 * kGiB, 0},
        {"just over 4 GiB", 4 * kGiB + 1, 0},
        {"5 GiB", 5 * kGiB, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Sparse("huge.bin", c.size);
        if (path.empty()) GTEST_SKIP() << "no sparse file of " << c.size << " bytes here";
        CFirmwareFile file(&platform_);
        EXPECT_EQ(file.Open(path), c.opens);
        if (c.opens) {
            EXPECT_EQ(static_cast<uint64_t>(file.GetSize()), c.size);
        } else {
            EXPECT_EQ(file.GetLastOpenFailure().kind, vx::ImageOpenError::TooLarge);
            EXPECT_EQ(static_cast<uint64_t>(file.GetLastOpenFailure().size), c.size);
        }
        file.Close();  // an open file cannot be removed on Windows
        fs::remove(path);
    }
}

// --- image appended to the program's own file -------------------------------

TEST_F(FirmwareFileTest, AppendedImageGivesExactlyItsBytes) {
    struct Case {
        size_t programSize;
        size_t n;
    };
    // Sizes around the block size, and an image with no program before it.
    // 600 = 0x258 also tells the byte order: read the other way round it
    // would announce far more than the file holds.
    const Case cases[] = {{4096, 1}, {4096, 256}, {37, 600}, {37, 1000}, {0, 513}};
    for (const auto& c : cases) {
        SCOPED_TRACE("program " + std::to_string(c.programSize) + ", image " + std::to_string(c.n));
        const Bytes image = Pattern(c.n, static_cast<uint8_t>(c.n));
        platform_.SetSelfExecutablePath(
            Write("prog", ProgramWithImage(c.programSize, image, static_cast<uint32_t>(c.n))));

        CFirmwareFile blocks(&platform_);
        ASSERT_EQ(blocks.Open(""), 1);
        EXPECT_EQ(blocks.GetSize(), static_cast<int>(c.n));
        // 600 bytes give 256, 256, 88, 0. An exact multiple has no short block, so 256 bytes give
        // just 256, 0.
        std::vector<int> expectedCounts(c.n / 256, 256);
        if (c.n % 256) expectedCounts.push_back(static_cast<int>(c.n % 256));
        expectedCounts.push_back(0);
        const ReadResult r = ReadToEnd(blocks, 256);
        EXPECT_EQ(r.counts, expectedCounts);
        EXPECT_EQ(r.data, image);

        // One read asking for far more stops at the image's end too.
        CFirmwareFile whole(&platform_);
        ASSERT_EQ(whole.Open(""), 1);
        // The 600 spare bytes exceed the 264-byte trailer, so a read that did not stop at the
        // image's end would return extra bytes: 265 instead of 1 for the smallest image.
        Bytes buf(c.n + 600);
        EXPECT_EQ(whole.Read(buf.data(), static_cast<int>(buf.size())), static_cast<int>(c.n));
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(c.n)), image);
        EXPECT_EQ(whole.Read(buf.data(), static_cast<int>(buf.size())), 0);
    }
}

TEST_F(FirmwareFileTest, AppendedImageOfZeroBytesOpensEmpty) {
    // With N = 0 the image would start at byte 500, exactly where the name field begins, so a read
    // that ignored the length would return the name.
    platform_.SetSelfExecutablePath(Write("prog", ProgramWithImage(500, {}, 0)));
    CFirmwareFile file(&platform_);
    ASSERT_EQ(file.Open(""), 1);
    EXPECT_EQ(file.GetSize(), 0);
    uint8_t buf[300];
    EXPECT_EQ(file.Read(buf, 300), 0);  // never the name field or trailer
}

TEST_F(FirmwareFileTest, ProgramFileWithoutAUsableTrailerIsRefused) {
    const Bytes image = Pattern(600, 4);
    auto withMarker = [&](const uint8_t (&marker)[4]) {
        // Sized once and filled: GCC 12 at -O3 misreads growing inserts (-Warray-bounds).
        const Bytes t = Trailer(600, marker);
        // 100 program bytes, 600 image bytes and 264 trailer bytes make 964. Length and layout are
        // valid, which leaves the marker as the only reason to refuse.
        Bytes f(100 + image.size() + t.size(), 0xC3);
        std::copy(image.begin(), image.end(), f.begin() + 100);
        std::copy(t.begin(), t.end(), f.begin() + 100 + static_cast<std::ptrdiff_t>(image.size()));
        return f;
    };
    // Just marker and length, 8 bytes in all. Even an empty image needs the full 264, so the
    // marker is found but the trailer cannot be used.
    Bytes trailerOnly = {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0};
    struct Case {
        const char* what;
        Bytes content;
        vx::ImageOpenError why;
    };
    constexpr auto kNoImage = vx::ImageOpenError::NoAppendedImage;
    constexpr auto kBadTrailer = vx::ImageOpenError::BadTrailer;
    // The one-byte-short file has 599 + 264 = 863 bytes where N = 600 needs 864. N = 2^31 and
    // 0xFFFFFFFF are over the size limit too, yet BadTrailer is expected: in a short file the
    // mismatch with the file's length is what gets reported.
    // AppendedImageSizeLimitHoldsInLongFiles expects TooLarge for the same values.
    const Case cases[] = {
        {"no marker", Pattern(5000, 8), kNoImage},
        {"marker bytes in the wrong order", withMarker({0x44, 0x33, 0x22, 0x11}), kNoImage},
        {"marker one byte off", withMarker({0x11, 0x22, 0x33, 0x45}), kNoImage},
        {"file shorter than the marker", {0x11, 0x22, 0x33, 0x44}, kNoImage},
        {"empty program file", {}, kNoImage},
        {"marker and N = 0 but no name field", trailerOnly, kBadTrailer},
        // N points one byte before the start of the file.
        {"file one byte short of 264 + N", ProgramWithImage(0, Pattern(599, 4), 600), kBadTrailer},
        {"N far beyond the file", ProgramWithImage(100, image, 0x00100000), kBadTrailer},
        {"N = 0xFFFFFFFF", ProgramWithImage(100, image, 0xFFFFFFFFu), kBadTrailer},
        {"N = 2^31", ProgramWithImage(100, image, 0x80000000u), kBadTrailer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform_.SetSelfExecutablePath(Write("prog", c.content));
        CFirmwareFile file(&platform_);
        EXPECT_EQ(file.Open(""), 0);
        EXPECT_EQ(file.GetLastOpenFailure().kind, c.why);
        EXPECT_FALSE(file.IsOpen());
        uint8_t buf[16];
        EXPECT_EQ(file.Read(buf, 16), 0);
    }
}

TEST_F(FirmwareFileTest, ProgramPathThatIsNoFileIsRefused) {
    fs::create_directory(dir_ / "folder");
    const std::string cases[] = {"", (dir_ / "missing").string(), (dir_ / "folder").string()};
    for (const auto& self : cases) {
        SCOPED_TRACE("program path '" + self + "'");
        platform_.SetSelfExecutablePath(self);
        CFirmwareFile file(&platform_);
        EXPECT_EQ(file.Open(""), 0);
        EXPECT_FALSE(file.IsOpen());
        // Missing file and directory share one kind here, whereas opening such paths directly
        // gives NotFound and IsDirectory.
        EXPECT_EQ(file.GetLastOpenFailure().kind, vx::ImageOpenError::NoProgramFile);
    }
}

// Sparse program files long enough to hold what the trailer announces, so
// that only the size limit can refuse (or accept) the image.
TEST_F(FirmwareFileTest, AppendedImageSizeLimitHoldsInLongFiles) {
    struct Case {
        const char* what;
        uint32_t n;
        int opens;
    };
    const Case cases[] = {
        {"N at the limit", static_cast<uint32_t>(CFirmwareFile::kMaxImageSize), 1},
        {"N = 2^31", 0x80000000u, 0},
        {"N = 2^31 + 1", 0x80000001u, 0},
        {"N = 0xFFFFFFFF", 0xFFFFFFFFu, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // N is widened before the addition, because 0xFFFFFFFF + 264 would wrap to 263 in 32 bits.
        // The file then holds 4096 bytes of program, N bytes of image and the trailer, so the
        // announced length fits.
        const std::string path = Sparse("prog", uint64_t{c.n} + 264 + 4096, Trailer(c.n));
        if (path.empty()) GTEST_SKIP() << "no sparse files here";
        platform_.SetSelfExecutablePath(path);
        CFirmwareFile file(&platform_);
        EXPECT_EQ(file.Open(""), c.opens);
        if (c.opens) {
            EXPECT_EQ(file.GetSize(), static_cast<int>(c.n));
        } else {
            EXPECT_EQ(file.GetLastOpenFailure().kind, vx::ImageOpenError::TooLarge);
            EXPECT_EQ(file.GetLastOpenFailure().size, int64_t{c.n});
        }
        file.Close();
        fs::remove(path);
    }
}

TEST_F(FirmwareFileTest, AppendedImageBeyond4GiBIntoTheFileReadsCorrectly) {
    // Offsets past 4 GiB must not wrap: the image sits at 5 GiB.
    const Bytes image = Pattern(700, 77);
    Bytes tail = image;
    const Bytes t = Trailer(700);
    tail.insert(tail.end(), t.begin(), t.end());
    // The tail is 700 + 264 = 964 bytes, so the image starts 964 bytes before the 5 GiB mark. Cut
    // to 32 bits, that offset would land 964 bytes before 1 GiB, inside the hole, and the read
    // would return zeros instead of the pattern.
    const std::string path = Sparse("prog", 5 * kGiB, tail);
    if (path.empty()) GTEST_SKIP() << "no sparse files here";
    platform_.SetSelfExecutablePath(path);

    CFirmwareFile file(&platform_);
    ASSERT_EQ(file.Open(""), 1);
    EXPECT_EQ(file.GetSize(), 700);
    const ReadResult r = ReadToEnd(file, 256);
    EXPECT_EQ(r.counts, (std::vector<int>{256, 256, 188, 0}));
    EXPECT_EQ(r.data, image);
}

}  // namespace

// --- images read whole -----------------------------------------------------

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* hex;
    };
    // The empty input, one block, a message crossing the padding boundary
    // (56 bytes) and one of a million bytes fed in odd pieces.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vx::Sha256::Hex(vx::Sha256::Of(c.input.data(), c.input.size())), c.hex) << c.input;
    }
    vx::Sha256 million;
    // 997 is no multiple of SHA-256's 64-byte block, so the pieces straddle block borders and
    // Update has to carry partial blocks over. 1003 full pieces leave a last one of 9 bytes.
    const std::string piece(997, 'a');
    size_t left = 1000000;
    while (left > 0) {
        const size_t n = std::min(left, piece.size());
        million.Update(piece.data(), n);
        left -= n;
    }
    EXPECT_EQ(vx::Sha256::Hex(million.Final()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_F(FirmwareFileTest, LoadedImageHoldsTheBytesAndTheirFingerprint) {
    const Bytes image = Pattern(1000, 9);
    const std::string path = Write("image.bin", image);
    vx::ImageOpenFailure why;
    const auto loaded = vx::LoadImage(path, &platform_, why);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(why.kind, vx::ImageOpenError::None);
    EXPECT_EQ(loaded->bytes, image);
    EXPECT_EQ(loaded->Size(), 1000);
    EXPECT_EQ(loaded->path, path);
    EXPECT_EQ(loaded->trailerName, "");
    EXPECT_EQ(loaded->Sha256Hex(), vx::Sha256::Hex(vx::Sha256::Of(image.data(), image.size())));

    // The file changes afterwards: what was read stays.
    Write("image.bin", Pattern(10, 1));
    CFirmwareFile file(&platform_);
    ASSERT_EQ(file.OpenMemory(loaded), 1);
    EXPECT_EQ(file.GetSize(), 1000);
    const ReadResult r = ReadToEnd(file, 256);
    EXPECT_EQ(r.counts, (std::vector<int>{256, 256, 256, 232, 0}));
    EXPECT_EQ(r.data, image);
    file.Close();
    // A closed image returns 0 without writing to the buffer, so the null pointer does no harm.
    EXPECT_EQ(file.Read(nullptr, 1), 0);
    // Opened again, it starts at the first byte.
    ASSERT_EQ(file.OpenMemory(loaded), 1);
    EXPECT_EQ(ReadToEnd(file, 4096).data, image);
}

TEST_F(FirmwareFileTest, LoadedAppendedImageKeepsItsTrailerName) {
    const Bytes image = Pattern(600, 3);
    platform_.SetSelfExecutablePath(Write("prog", ProgramWithImage(100, image, 600)));
    vx::ImageOpenFailure why;
    const auto loaded = vx::LoadImage("", &platform_, why);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->bytes, image);
    // The name ends at the first zero byte; the padding up to 256 must not become part of the
    // string.
    EXPECT_EQ(loaded->trailerName, "vx-image-name.bin");

    CFirmwareFile file(&platform_);
    ASSERT_EQ(file.Open(""), 1);
    EXPECT_EQ(file.GetTrailerName(), "vx-image-name.bin");
    file.Close();
    ASSERT_EQ(file.Open(Write("plain.bin", image)), 1);
    // The same object held an appended image before, so the old name must be gone once a plain
    // file is opened.
    EXPECT_EQ(file.GetTrailerName(), "");
}

TEST_F(FirmwareFileTest, LoadingRefusesWhatOpeningRefusesAndWhatIsTooLargeToHold) {
    vx::ImageOpenFailure why;
    EXPECT_FALSE(vx::LoadImage((dir_ / "missing.bin").string(), &platform_, why));
    EXPECT_EQ(why.kind, vx::ImageOpenError::NotFound);
    EXPECT_FALSE(vx::LoadImage(dir_.string(), &platform_, why));
    EXPECT_EQ(why.kind, vx::ImageOpenError::IsDirectory);

    const std::string path = Write("big.bin", Pattern(2048, 1));
    EXPECT_FALSE(vx::LoadImage(path, &platform_, why, 2047));
    EXPECT_EQ(why.kind, vx::ImageOpenError::TooLargeToHold);
    EXPECT_EQ(why.size, 2048);
    // The limit is inclusive: 2048 bytes pass a limit of 2048 and fail one of 2047.
    EXPECT_TRUE(vx::LoadImage(path, &platform_, why, 2048));

    const std::string huge = Sparse("huge.bin", 300ull << 20);
    if (huge.empty()) GTEST_SKIP() << "no sparse files here";
    // Without a fourth argument the default limit applies, the 256 MiB named in the message. The
    // file is refused for its size as a whole-file load, with the failure filled in for the
    // description.
    EXPECT_FALSE(vx::LoadImage(huge, &platform_, why));
    EXPECT_EQ(vx::DescribeImageOpenFailure(why), "too large to read whole (300 MiB; the limit is 256 MiB)");
}
