// The settings store: value types and sizes as the registry has them, the
// file format, bad files, and writes that never lose what was there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "settings/config_dir.h"
#include "settings/linux/reg_file_store.h"
#include "settings/reg_text.h"
#include "temp_dir.h"
#include "ui/reg_settings.h"
#include "upgrade/com/handshake_words.h"

namespace {

using vxtest::TempDir;
using Bytes = std::vector<uint8_t>;

// The key without its root: the store adds HKEY_CURRENT_USER, as the expected file texts below
// show.
constexpr const char kKey[] = "Software\\ZELMAR\\VX7K30 Flash Utility V2";

// Reads in binary, so line ends compare exactly as stored. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Copies the characters only. Where a stored text needs its terminating zero, the caller has to
// add it.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(RegSettings, FirstStartCreatesTheKeyEmpty) {
    TempDir dir;
    // The folder "sub" does not exist yet; opening the settings has to create it together with the
    // file.
    const std::string file = dir.Path("sub/settings.reg");
    {
        CRegSettings settings(kKey, file);
        EXPECT_TRUE(settings.IsOpen());
        EXPECT_TRUE(settings.ValueNames().empty());
        // A missing number reads as all ones and a missing text as empty. Callers tell "never
        // stored" by these results, as no error is reported.
        EXPECT_EQ(settings.ReadNumber("Firmware"), 0xFFFFFFFFu);
        EXPECT_EQ(settings.ReadString("HHUAppPath"), "");
    }
    EXPECT_EQ(ReadAll(file),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_CURRENT_USER\\Software\\ZELMAR\\VX7K30 Flash Utility V2]\n");
}

TEST(RegSettings, WritesReadBackInTheExportSyntax) {
    TempDir dir;
    const std::string file = dir.Path("settings.reg");
    {
        CRegSettings settings(kKey, file);
        settings.WriteNumber("Firmware", 32772);
        settings.WriteString("HHUAppPath", "/home/u/fw \"new\"\\app.bin");
        settings.WriteString("PortName", "ttyUSB0");
        // Replaces the value written first instead of adding a second one. The first spelling and
        // place stay, so the file has "Firmware" on top with 32773, which is 00008005 in hex.
        settings.WriteNumber("firmware", 32773);  // names ignore case
    }
    // Quotes and backslashes inside a text get a backslash in front, so one backslash in the path
    // is written as two and read back as one.
    EXPECT_EQ(ReadAll(file),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_CURRENT_USER\\Software\\ZELMAR\\VX7K30 Flash Utility V2]\n"
              "\"Firmware\"=dword:00008005\n"
              "\"HHUAppPath\"=\"/home/u/fw \\\"new\\\"\\\\app.bin\"\n"
              "\"PortName\"=\"ttyUSB0\"\n");
    CRegSettings again(kKey, file);
    EXPECT_EQ(again.ValueNames(), (std::vector<std::string>{"Firmware", "HHUAppPath", "PortName"}));
    EXPECT_EQ(again.ReadNumber("FIRMWARE"), 32773u);
    EXPECT_EQ(again.ReadString("HHUAppPath"), "/home/u/fw \"new\"\\app.bin");
    uint32_t type = 0;
    Bytes data;
    ASSERT_TRUE(again.QueryValue("PortName", type, data));
    EXPECT_EQ(type, vx::settings::kRegSz);
    // The stored data includes the terminating zero: seven characters make eight bytes.
    EXPECT_EQ(data, (Bytes{'t', 't', 'y', 'U', 'S', 'B', '0', 0}));
}

// Each value is stored with its type, read back by a new store from the file.
TEST(RegSettings, TypeAndSizeRules) {
    // These two lengths sit on either side of the limit for texts: with the zero, 1023 characters
    // take 1024 bytes and are read, while 1024 characters take 1025 and read as empty.
    const std::string s1023(1023, 'a');
    const std::string s1024(1024, 'b');
    // One stored value and what both readers make of it: number is what ReadNumber gives for the
    // data, text is what ReadString gives, whatever the type was.
    struct Case {
        const char* name;
        uint32_t type;
        Bytes data;
        uint32_t number;
        std::string text;
    };
    // Appends the terminating zero that a well-formed text value has.
    auto z = [](std::string s) {
        Bytes b = B(s);
        b.push_back(0);
        return b;
    };
    // ReadNumber ignores the type and lays up to four bytes, lowest first, over 0xFFFFFFFF: 05 80
    // gives 0xFFFF8005, and "abc" with its zero gives 0x00636261. Longer data leaves all ones.
    // ReadString takes text types only, ends at the first zero, and gives nothing when the closing
    // zero is missing; multi-text needs two zeros at its end.
    const Case cases[] = {
        {"dword", vx::settings::kRegDword, {0x05, 0x80, 0, 0}, 32773u, ""},
        {"number stored as text", vx::settings::kRegSz, z("32772"), 0xFFFFFFFFu, "32772"},
        {"short binary fills with FF", vx::settings::kRegBinary, {0x05, 0x80}, 0xFFFF8005u, ""},
        {"4-byte text counts as a number", vx::settings::kRegSz, z("abc"), 0x00636261u, "abc"},
        {"empty binary", vx::settings::kRegBinary, {}, 0xFFFFFFFFu, ""},
        {"1023 characters", vx::settings::kRegSz, z(s1023), 0xFFFFFFFFu, s1023},
        {"1024 characters", vx::settings::kRegSz, z(s1024), 0xFFFFFFFFu, ""},
        {"expandable text unexpanded", vx::settings::kRegExpandSz, z("%HOME%/fw/$USER.bin"), 0xFFFFFFFFu,
         "%HOME%/fw/$USER.bin"},
        {"text without its zero", vx::settings::kRegSz, B("abcde"), 0xFFFFFFFFu, ""},
        {"text with an inner zero", vx::settings::kRegSz, Bytes{'a', 0, 'b', 0}, 0x00620061u, "a"},
        {"multi-text: the first", vx::settings::kRegMultiSz, Bytes{'a', 'b', 0, 'c', 0, 0}, 0xFFFFFFFFu, "ab"},
        {"multi-text: one zero", vx::settings::kRegMultiSz, Bytes{0}, 0xFFFFFF00u, ""},
        {"multi-text: one terminating zero", vx::settings::kRegMultiSz, Bytes{'a', 'b', 'c', 0, 'd', 0}, 0xFFFFFFFFu,
         ""},
        {"binary that looks like text", vx::settings::kRegBinary, z("abc"), 0x00636261u, ""},
        {"text with a line end", vx::settings::kRegSz, z("a\r\nb"), 0xFFFFFFFFu, "a\r\nb"},
        {"text that is not UTF-8", vx::settings::kRegSz, Bytes{'a', 0xE9, 0}, 0xFF00E961u, "a\xE9"},
    };
    TempDir dir;
    const std::string file = dir.Path("settings.reg");
    {
        CRegSettings settings(kKey, file);
        for (const auto& c : cases) ASSERT_TRUE(settings.SetValue(c.name, c.type, c.data)) << c.name;
    }
    // A second store, so the values come from the file and not from the memory of the one that
    // wrote them.
    CRegSettings settings(kKey, file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t type = 0;
        Bytes data;
        ASSERT_TRUE(settings.QueryValue(c.name, type, data));
        EXPECT_EQ(type, c.type);
        // The data must come back byte for byte, even where the readers below reject it: an
        // overlong or unterminated text is still kept as it was.
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(settings.ReadNumber(c.name), c.number);
        EXPECT_EQ(settings.ReadString(c.name), c.text);
    }
}

TEST(RegSettings, ReadsAHandWrittenFileAndKeepsWhatItDoesNotKnow) {
    TempDir dir;
    const std::string file = dir.Path("settings.reg");
    {
        std::ofstream out(file, std::ios::binary);
        // Puts many liberties of a hand-made file together: a byte order mark, Windows line ends,
        // a comment, the key in lower case, a short dword, hex data continued on a second line, a
        // default value, and a value that is set and then deleted.
        out << "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
               "; written by hand\r\n"
               "[HKEY_CURRENT_USER\\Software\\Other]\r\n"
               "\"Keep\"=\"me\"\r\n\r\n"
               "[hkey_current_user\\software\\zelmar\\vx7k30 flash utility v2]\r\n"
               "\"Interface\"=dword:3F1\r\n"
               "\"CradleAppPath\"=hex(2):2f,74,6d,70,2f,\\\r\n"
               "  61,00\r\n"
               "@=\"default\"\r\n"
               "\"Gone\"=\"x\"\r\n"
               "\"Gone\"=-\r\n";
    }
    CRegSettings settings(kKey, file);
    // 3F1 in hex is 1009; fewer than eight digits are accepted.
    EXPECT_EQ(settings.ReadNumber("Interface"), 1009u);
    EXPECT_EQ(settings.ReadString("CradleAppPath"), "/tmp/a");
    // The empty name stands for the key's default value, written as @ in the file.
    EXPECT_EQ(settings.ReadString(""), "default");
    EXPECT_EQ(settings.ReadString("Gone"), "");
    settings.WriteNumber("Interface", 1008);
    const std::string text = ReadAll(file);
    // The write rewrites the whole file in the store's own form: plain line ends, eight digits
    // (1008 is 000003f0) and the continued hex line joined. The foreign key, the hex(2) type and
    // the order of the values have to survive it.
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Other]\n\"Keep\"=\"me\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Interface\"=dword:000003f0\n\"CradleAppPath\"=hex(2):2f,74,6d,70,2f,61,00\n@=\"default\"\n"),
              std::string::npos)
        << text;
}

// A value removed and set again comes last, as a new one; the rest keep
// their places.
TEST(RegSettings, RemovedValuesLeaveNoGap) {
    vx::settings::RegDocument doc;
    // Traced through: A, B, C; "a"=- removes A and leaves B, C; then D and the new A are appended,
    // giving B, C, D, A; "c"=- leaves B, D, A. Names match whatever their case, for removal as
    // well.
    ASSERT_TRUE(vx::settings::ParseRegText(
        "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\K]\n"
        "\"A\"=\"1\"\n\"B\"=\"2\"\n\"C\"=\"3\"\n\"a\"=-\n\"D\"=\"4\"\n\"A\"=\"5\"\n\"c\"=-\n",
        doc));
    ASSERT_EQ(doc.Keys().size(), 1u);
    std::string order;
    for (const auto& v : doc.Keys()[0].Values()) order += v.name;
    EXPECT_EQ(order, "BDA");
    ASSERT_NE(doc.Keys()[0].Find("a"), nullptr);
    // The lookup must lead to the new A with its own data, not to the place the removed one had.
    EXPECT_EQ(doc.Keys()[0].Find("a")->data, (Bytes{'5', 0}));
    EXPECT_EQ(doc.Keys()[0].Find("C"), nullptr);
}

// A file that is not a settings file gives the defaults; it is kept aside,
// not overwritten, and the settings begin afresh.
TEST(RegSettings, BadFilesGiveDefaults) {
    // Semicolons make this one long comment, harmless in itself, so only the size can be the
    // reason for refusing the file.
    const std::string big(vx::settings::kRegFileMaxBytes + 10, ';');
    // Each text has one fault. The file without a header is otherwise well formed, the dword has
    // ten digits where eight are the most, and the hex bytes have one digit instead of two.
    const std::pair<const char*, std::string> cases[] = {
        {"garbage", "\x01\x02 not a registry file"},
        {"no header", "[HKEY_CURRENT_USER\\Software\\ZELMAR\\VX7K30 Flash Utility V2]\n\"Firmware\"=dword:8004\n"},
        {"bad number", "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\X]\n\"A\"=dword:1234567890\n"},
        {"bad hex", "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\X]\n\"A\"=hex:1,2\n"},
        {"value outside a key", "Windows Registry Editor Version 5.00\n\"A\"=dword:1\n"},
        {"unterminated text", "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\X]\n\"A\"=\"abc\n"},
        {"larger than 1 MiB", "Windows Registry Editor Version 5.00\n" + big},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        // A fresh folder for each case, so the name settings.reg.bad is still free and the
        // expected notice holds.
        TempDir dir;
        const std::string file = dir.Path("settings.reg");
        {
            std::ofstream out(file, std::ios::binary);
            out << content;
        }
        CRegSettings settings(kKey, file);
        EXPECT_TRUE(settings.IsOpen());
        EXPECT_EQ(settings.ReadNumber("Firmware"), 0xFFFFFFFFu);
        EXPECT_EQ(ReadAll(file + ".bad"), content);
        // Searching backwards from position 0 tests for a prefix. The reason in the brackets
        // differs from case to case and is not compared.
        EXPECT_EQ(settings.Notice().rfind("Settings: " + file + "\nis not a settings file (", 0), 0u)
            << settings.Notice();
        EXPECT_NE(settings.Notice().find(").\nKept as settings.reg.bad; the settings begin afresh.\n"),
                  std::string::npos)
            << settings.Notice();
        settings.WriteNumber("Firmware", 32772);
        // The store must be usable again after the bad file was moved away; a new instance proves
        // that the write reached the file.
        EXPECT_EQ(CRegSettings(kKey, file).ReadNumber("Firmware"), 32772u);
    }
}

// Each file set aside is kept: a second one does not replace the first.
TEST(RegSettings, EveryFileSetAsideIsKept) {
    TempDir dir;
    const std::string file = dir.Path("settings.reg");
    // All rounds share one folder. Each puts a new bad file in place and opens it, so the names
    // already taken pile up: .bad, then .bad.1, then .bad.2.
    for (int n = 0; n < 3; ++n) {
        {
            std::ofstream out(file, std::ios::binary);
            out << "not settings " << n;
        }
        CRegSettings settings(kKey, file);
        EXPECT_TRUE(settings.IsOpen());
        std::string keptAs = "settings.reg.bad";
        if (n > 0) keptAs.append(".").append(std::to_string(n));
        EXPECT_NE(settings.Notice().find("\nKept as " + keptAs + ";"), std::string::npos) << settings.Notice();
    }
    EXPECT_EQ(ReadAll(file + ".bad"), "not settings 0");
    EXPECT_EQ(ReadAll(file + ".bad.1"), "not settings 1");
    EXPECT_EQ(ReadAll(file + ".bad.2"), "not settings 2");
}

// A settings file that this user may not read (or that fails to read) may
// still be the user's settings: it is reported, never set aside, and nothing
// is written over it.
TEST(RegSettings, AFileThatCannotBeReadIsReportedAndLeftAlone) {
    TempDir dir;
    const std::string file = dir.Path("settings.reg");
    {
        CRegSettings settings(kKey, file);
        settings.WriteString("PortName", "ttyS3");
    }
    // Taken while the file is good, as the measure that neither failed opening below changes a
    // byte.
    const std::string before = ReadAll(file);
    for (const int error : {EACCES, EIO}) {
        SCOPED_TRACE(error);
        // The hook makes the opening fail with the given errno, so the result does not depend on
        // file permissions or on which user runs the tests.
        vx::settings::RegFileStore::SetOpenHook([error] { return error; });
        CRegSettings settings(kKey, file);
        EXPECT_FALSE(settings.IsOpen());
        EXPECT_EQ(settings.ReadString("PortName"), "");
        // This write must be dropped. Only the notice tells the user that the choice is not kept.
        settings.WriteString("PortName", "ttyS4");
        EXPECT_EQ(settings.Notice(), "Settings: " + file + "\ncannot be opened: " + std::strerror(error) +
                                         ".\nChoices made now are not kept.\n");
        // The hook is static and acts on every store, so it is removed before the next round and
        // before the last check, which has to read the real file.
        vx::settings::RegFileStore::SetOpenHook(nullptr);
        EXPECT_EQ(ReadAll(file), before);
        EXPECT_FALSE(std::filesystem::exists(file + ".bad"));
    }
    // With the hook gone the old value is readable again; neither the failed opening nor the
    // dropped write has harmed it.
    EXPECT_EQ(CRegSettings(kKey, file).ReadString("PortName"), "ttyS3");
}

// Links planted beside the settings file are never written through: not
// the old temporary name, not the lock.
TEST(RegSettings, SavesNeverFollowALink) {
    TempDir dir;
    const std::string file = dir.Path("settings.reg");
    const std::string victim = dir.Write("victim", Bytes{'k', 'e', 'e', 'p'});
    // The first link leads to an existing file, which a write through it would change. The second
    // leads to a name that does not exist, so following it while creating the lock would make
    // "created" appear.
    std::filesystem::create_symlink(victim, file + ".tmp");
    std::filesystem::create_symlink(dir.Path("created"), file + ".lock");
    {
        CRegSettings settings(kKey, file);
        settings.WriteString("PortName", "ttyS0");
    }
    EXPECT_EQ(ReadAll(victim), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir.Path("created")));
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    // Refusing the links must not stop the save itself.
    EXPECT_EQ(CRegSettings(kKey, file).ReadString("PortName"), "ttyS0");
}

// The file is parsed once, but what another instance saves or the user
// edits in the meantime is what the next read gives, and what a write keeps.
TEST(RegSettings, ChangesFromOutsideAreSeen) {
    TempDir dir;
    const std::string file = dir.Path("settings.reg");
    // Both stores are open before anything is written, so whatever either one learns later has to
    // come from looking at the file again.
    CRegSettings a(kKey, file);
    CRegSettings b(kKey, file);
    a.WriteString("PortName", "ttyS0");
    EXPECT_EQ(b.ReadString("PortName"), "ttyS0");
    // The value saved by the other store must survive this write: b adds to the file as it is now,
    // not as it was when b opened it.
    b.WriteString("BaudRate", "9600");
    EXPECT_EQ(a.ReadString("BaudRate"), "9600");
    a.WriteNumber("Firmware", 32772);
    EXPECT_EQ(b.ReadString("BaudRate"), "9600");
    EXPECT_EQ(b.ReadNumber("Firmware"), 32772u);
    {
        // Edited in place, by hand.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\" << kKey
            << "]\n\"PortName\"=\"ttyUSB7\"\n";
    }
    EXPECT_EQ(a.ReadString("PortName"), "ttyUSB7");
    // The edited file has no Firmware any more, so the value remembered from the earlier write
    // must not show through.
    EXPECT_EQ(a.ReadNumber("Firmware"), 0xFFFFFFFFu);
    a.WriteString("BaudRate", "460800");
    EXPECT_EQ(b.ReadString("PortName"), "ttyUSB7");
    EXPECT_EQ(b.ReadString("BaudRate"), "460800");
    // Removed while running: the defaults, and a write makes it anew.
    std::filesystem::remove(file);
    EXPECT_EQ(a.ReadString("PortName"), "");
    b.WriteNumber("Interface", 1009);
    EXPECT_EQ(a.ReadNumber("Interface"), 1009u);
}

// Whatever is cut off a file, it parses or fails cleanly, never reading past
// its end.
TEST(RegSettings, EveryTruncatedFileParsesOrFails) {
    // Has one of each construct, so that the cuts below fall inside all of them: an escaped quote
    // and backslash, a dword, hex data continued over a line end, an empty default value, a
    // deleted value and a deleted key.
    const std::string full =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"N\\\"q\"=\"t\\\\x\"\r\n"
        "\"D\"=dword:00008005\r\n\"H\"=hex(7):61,00,\\\r\n  "
        "62,00,00\r\n@=hex:\r\n\"R\"=-\r\n[-HKEY_CURRENT_USER\\B]\r\n";
    vx::settings::RegDocument doc;
    ASSERT_TRUE(vx::settings::ParseRegText(full, doc));
    ASSERT_EQ(doc.Keys().size(), 1u);
    // The four are N"q, D, H and the default value. Deleting R, which was never set, adds nothing,
    // and neither does the deleted key B.
    ASSERT_EQ(doc.Keys()[0].Values().size(), 4u);
    EXPECT_EQ(doc.Keys()[0].Values()[0].name, "N\"q");
    EXPECT_EQ(doc.Keys()[0].Values()[2].data, (Bytes{'a', 0, 'b', 0, 0}));
    // Tries every length from 0 to one short of the whole. The result is not checked, since many
    // cuts leave a valid file; what counts is that the parser returns.
    for (size_t n = 0; n < full.size(); ++n) {
        const std::string cut = full.substr(0, n);
        std::string error;
        vx::settings::ParseRegText(std::string_view(cut.data(), cut.size()), doc, &error);
    }
}

// A directory where the file should be is no file to set aside.
TEST(RegSettings, AStoreThatCannotBeUsedDropsWrites) {
    TempDir dir;
    const std::string file = dir.Path("settings.reg");
    // Creating "x" below the settings path makes the path itself a directory, and one that is not
    // empty.
    std::filesystem::create_directories(file + "/x");
    CRegSettings settings(kKey, file);
    EXPECT_FALSE(settings.IsOpen());
    EXPECT_EQ(settings.Notice(), "Settings: " + file + "\nis a directory.\nChoices made now are not kept.\n");
    EXPECT_EQ(settings.ReadNumber("Firmware"), 0xFFFFFFFFu);
    // No error comes back from a dropped write, and the value is not held in memory either: the
    // next read still gives the default.
    settings.WriteString("PortName", "ttyS0");
    EXPECT_EQ(settings.ReadString("PortName"), "");
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

// One folder for every settings file: the dialog's and the handshake words'.
TEST(RegSettings, StoreLocation) {
    const char* const names[] = {"VXFLASH_CONFIG_DIR", "XDG_CONFIG_HOME", "HOME"};
    vxtest::ScopedEnvironment environment({names[0], names[1], names[2]});
    // The rows show the order: VXFLASH_CONFIG_DIR is used as it stands, then XDG_CONFIG_HOME with
    // "vxflash" added, then HOME with ".config/vxflash". An empty variable counts as unset, and
    // with none of them there is no folder.
    const struct {
        const char* config;
        const char* xdg;
        const char* home;
        std::string folder;
    } cases[] = {
        {"/some/where", "/xdg", "/home/u", "/some/where"},
        {nullptr, "/xdg", "/home/u", "/xdg/vxflash"},
        {"", "", "/home/u", "/home/u/.config/vxflash"},
        {nullptr, nullptr, "/home/u", "/home/u/.config/vxflash"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const char* values[] = {c.config, c.xdg, c.home};
        for (size_t i = 0; i < std::size(names); ++i) vxtest::ScopedEnvironment::Set(names[i], values[i]);
        EXPECT_EQ(vx::settings::UserConfigDir(), c.folder);
        EXPECT_EQ(vx::settings::DefaultSettingsPath(), c.folder.empty() ? "" : c.folder + "/settings.reg");
        EXPECT_EQ(vx::UserHandshakeWordsPath(), c.folder.empty() ? "" : c.folder + "/handshake-words");
        if (c.folder.empty()) {
            // Nowhere to keep the settings: the defaults, and nothing said.
            CRegSettings settings(kKey);
            EXPECT_FALSE(settings.IsOpen());
            EXPECT_EQ(settings.Notice(), "");
            EXPECT_EQ(settings.ReadNumber("Firmware"), 0xFFFFFFFFu);
        }
    }
}

// --- writes that fail or are cut short ------------------------------------------

class StoreWrite : public ::testing::Test {
protected:
    // Puts known contents on the disk for each test. They are read back while the store is still
    // open, so a write has to be in the file when the call returns.
    void SetUp() override {
        file = dir.Path("settings.reg");
        CRegSettings settings(kKey, file);
        settings.WriteString("HHUAppPath", "/old/app.bin");
        settings.WriteNumber("Firmware", 32773);
        before = ReadAll(file);
    }
    // The hook is static, so one left set by a test that stopped early would break the saves of
    // the tests after it.
    void TearDown() override { vx::settings::RegFileStore::SetWriteHook(nullptr); }
    // The temporary files beside the settings file.
    std::vector<std::string> Temporaries() {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path(""))) {
            const std::string name = e.path().filename().string();
            // Matches by prefix, because a temporary file's name may go on after "tmp".
            if (name.rfind("settings.reg.tmp", 0) == 0) found.push_back(e.path().string());
        }
        return found;
    }
    // Compares the raw bytes first and then opens the file, so that it is both unchanged and still
    // readable as settings.
    void ExpectPreviousContents() {
        EXPECT_EQ(ReadAll(file), before);
        CRegSettings settings(kKey, file);
        EXPECT_EQ(settings.ReadString("HHUAppPath"), "/old/app.bin");
        EXPECT_EQ(settings.ReadNumber("Firmware"), 32773u);
    }

    TempDir dir;
    std::string file;
    std::string before;
};

TEST_F(StoreWrite, AFailureBeforeTheRenameKeepsThePreviousContents) {
    int calls = 0;
    // The hook runs between writing the new contents and the rename; returning false makes the
    // save fail at that point.
    vx::settings::RegFileStore::SetWriteHook([&calls] {
        ++calls;
        return false;  // as a full disk would
    });
    CRegSettings settings(kKey, file);
    settings.WriteString("HHUAppPath", "/new/app.bin");
    // One failure ends the save: it is not tried again. The temporary file has to be removed as
    // well, as checked below.
    EXPECT_EQ(calls, 1);
    vx::settings::RegFileStore::SetWriteHook(nullptr);
    ExpectPreviousContents();
    EXPECT_TRUE(Temporaries().empty());
}

TEST_F(StoreWrite, AWriterKilledInMidWriteLeavesThePreviousContents) {
    // The pipe lets the child report that it has reached the hook, so the kill comes at a known
    // point and not after a guessed delay.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The new contents are written to the disk but not yet in place
        // when the writer dies.
        close(ready[0]);
        vx::settings::RegFileStore::SetWriteHook([&ready] {
            const char c = 'w';
            // The child leaves through _exit, which skips the exit handlers it shares with the
            // test program. Code 3 means the report failed and 2 that the save went through
            // without being held; both fail the check for death by signal.
            if (write(ready[1], &c, 1) != 1) _exit(3);
            for (;;) pause();
            return true;
        });
        CRegSettings settings(kKey, file);
        settings.WriteString("HHUAppPath", std::string(5000, 'n'));
        _exit(2);
    }
    // The parent's copy of the write end must be closed: otherwise the read below would wait
    // forever if the child ended without writing. This way it gets 0 bytes and the check on got
    // fails.
    close(ready[1]);
    char c = 0;
    const ssize_t got = read(ready[0], &c, 1);
    close(ready[0]);
    // SIGKILL cannot be caught, so the child has no chance to tidy up. It is killed and reaped
    // before any of the checks, so a failing one leaves no child behind.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, 1);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto left = Temporaries();
    ASSERT_EQ(left.size(), 1u);
    // The value alone has 5000 characters and the header, key and name come on top, so a larger
    // size shows that the new contents had been written out in full.
    EXPECT_GT(std::filesystem::file_size(left[0]), 5000u);  // the half-done write
    ExpectPreviousContents();

    // The next writer is not put off by what the killed one left, and what
    // was left goes.
    CRegSettings settings(kKey, file);
    settings.WriteString("HHUAppPath", "/new/app.bin");
    EXPECT_EQ(CRegSettings(kKey, file).ReadString("HHUAppPath"), "/new/app.bin");
    EXPECT_TRUE(Temporaries().empty());
}

}  // namespace
