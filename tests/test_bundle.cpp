// vxflash bundle: a copy of a program that carries an image, and the image
// read back from it the way a flash with no IMAGE reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "bundle.h"
#include "com_harness.h"
#include "engine/firmware_file.h"

using namespace vxtest;
namespace fs = std::filesystem;

namespace {

// Makes bundles with WriteBundle out of random bytes in a temporary directory and checks them from
// two sides. ReadAll takes the raw bytes from disk, for sizes, layout and files that must stay as
// they were; Embedded goes through CFirmwareFile, as a flash would. Both helpers give an empty
// vector when the file cannot be read, so a comparison with a non-empty image fails by itself.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names the program as the platform's own executable, so that opening the empty path makes
// CFirmwareFile look for the image there. A failed open and a short read both come back as an
// empty vector.
std::vector<uint8_t> Embedded(const std::string& program) {
    vx::virt::VirtualPlatform platform;
    platform.SetSelfExecutablePath(program);
    CFirmwareFile file(&platform);
    if (!file.Open("")) return {};
    std::vector<uint8_t> got(static_cast<size_t>(file.GetSize()));
    if (file.Read(got.data(), static_cast<int>(got.size())) != file.GetSize()) return {};
    return got;
}

TEST(Bundle, RoundTripAndRebundle) {
    TempDir dir;
    const auto programBytes = RandomImage(10000, 1);
    const std::string program = dir.Write("tool", programBytes);
    const auto image = RandomImage(3000, 2);
    const std::string imagePath = dir.Write("app-v2.bin", image);
    std::string error;
    // The request holds the program, the image, the output and whether an existing output may be
    // replaced.
    ASSERT_TRUE(vx::cli::WriteBundle({program, imagePath, dir.Path("out"), false}, error)) << error;
    EXPECT_EQ(Embedded(dir.Path("out")), image);
    const auto out = ReadAll(dir.Path("out"));
    // 10000 bytes of program, 3000 of image and 264 after them make 13264.
    ASSERT_EQ(out.size(), programBytes.size() + image.size() + 264);
    EXPECT_TRUE(std::equal(programBytes.begin(), programBytes.end(), out.begin()));
    // The name is read as a C string at offset 13000, right after the image, and has lost its
    // directory.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[programBytes.size() + image.size()])), "app-v2.bin");
#if !defined(_WIN32)  // no execute permission bit there
    // The program was written as a plain file without this bit, so the bundle cannot have got it
    // by copying the mode.
    struct stat st {};
    ASSERT_EQ(stat(dir.Path("out").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
#endif
    EXPECT_EQ(ReadAll(program), programBytes);  // the program itself is untouched

    // A bundle made from a bundle carries the new image only.
    const auto image2 = RandomImage(700, 3);
    ASSERT_TRUE(vx::cli::WriteBundle({dir.Path("out"), dir.Write("b.bin", image2), dir.Path("out2"), false}, error))
        << error;
    EXPECT_EQ(Embedded(dir.Path("out2")), image2);
    // 10000 + 700 + 264 = 10964; keeping the first image and its 264 bytes would add 3264.
    EXPECT_EQ(ReadAll(dir.Path("out2")).size(), programBytes.size() + image2.size() + 264);
}

TEST(Bundle, Refusals) {
    TempDir dir;
    const std::string program = dir.Write("tool", RandomImage(100, 1));
    const std::string image = dir.Write("i.bin", RandomImage(100, 2));
    const std::string empty = dir.Write("empty.bin", {});
    const std::string existing = dir.Write("existing", {1, 2, 3});
    fs::create_directory(dir.Path("adir"));
    struct Case {
        vx::cli::BundleRequest request;
        const char* reason;
    } cases[] = {
        {{program, image, existing, false}, "already exists"},
        {{program, image, program, true}, "is the program itself"},
        {{program, image, image, true}, "is the image itself"},
        {{program, empty, dir.Path("o1"), false}, "empty"},
        {{program, dir.Path("missing.bin"), dir.Path("o2"), false}, "No such file"},
        {{program, dir.Path("adir"), dir.Path("o3"), false}, "not a regular file"},
        {{program, image, dir.Path("adir"), true}, "not a regular file"},
        {{program, image, dir.Path("nodir/out"), false}, "cannot write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::string error;
        EXPECT_FALSE(vx::cli::WriteBundle(c.request, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // A refused request must leave an existing output as it was and no new file behind.
    EXPECT_EQ(ReadAll(existing), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(fs::exists(dir.Path("o1")));
    std::string error;
    // The first case again, now with leave to replace.
    EXPECT_TRUE(vx::cli::WriteBundle({program, image, existing, true}, error)) << error;
    EXPECT_EQ(Embedded(existing), ReadAll(image));
}

}  // namespace
