// The settings store on the real registry: the values the dialog keeps, read
// back as the dialog reads them, whatever another program stored there.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "settings/config_dir.h"
#include "temp_dir.h"
#include "ui/reg_settings.h"
#include "upgrade/com/handshake_words.h"

#include "platform/win32/windows_api.h"

namespace {

// Every test gets a key of its own below this one, removed afterwards.
const std::string kTestRoot = "Software\\vxflash-tests";

class RegistrySettings : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = kTestRoot + "\\" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clears what an interrupted run may have left under the same test name. Usually there is
        // no such key; the call then fails, and its result is ignored on purpose.
        RegDeleteTreeA(HKEY_CURRENT_USER, store_.c_str());
    }
    // Deletes the whole root and not just this test's key, which also covers the key that
    // DefaultStoreIsTheUsersRegistry makes outside store_. Two runs at once under the same user
    // would delete each other's keys.
    void TearDown() override { RegDeleteTreeA(HKEY_CURRENT_USER, kTestRoot.c_str()); }

    // The key path is appended to the store path, so the part after store_ must stay the same as
    // kKeyPath below.
    std::string FullPath() const { return store_ + "\\Software\\ZELMAR\\VX7K30 Flash Utility V2"; }
    bool KeyExists() const {
        HKEY key = nullptr;
        // Opens without creating, so the check cannot bring about the key it looks for. On success
        // the number of values is left in valuesAtOpen_, which is mutable because this method is
        // const.
        if (RegOpenKeyExA(HKEY_CURRENT_USER, FullPath().c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        DWORD values = 0;
        RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr);
        RegCloseKey(key);
        valuesAtOpen_ = values;
        return true;
    }
    // Stores raw data as another program might have.
    void Store(const char* name, DWORD type, const std::vector<uint8_t>& data) {
        HKEY key = nullptr;
        // Creates the key or opens an existing one, so data can be stored before any CRegSettings
        // exists. A failed assertion leaves only this helper, not the calling test.
        ASSERT_EQ(
            RegCreateKeyExA(HKEY_CURRENT_USER, FullPath().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
        RegCloseKey(key);
    }
    // Registry text is stored with its terminating zero, which counts in the size: "COM3" becomes
    // 5 bytes.
    static std::vector<uint8_t> Text(const std::string& s, size_t zeros = 1) {
        std::vector<uint8_t> v(s.begin(), s.end());
        v.insert(v.end(), zeros, 0);
        return v;
    }

    std::string store_;
    mutable DWORD valuesAtOpen_ = 0;
};

const char kKeyPath[] = "Software\\ZELMAR\\VX7K30 Flash Utility V2";

TEST_F(RegistrySettings, FirstStartCreatesAnEmptyKey) {
    CRegSettings settings(kKeyPath, store_);
    EXPECT_TRUE(settings.IsOpen());
    EXPECT_TRUE(KeyExists());
    EXPECT_EQ(valuesAtOpen_, 0u);
    EXPECT_TRUE(settings.ValueNames().empty());
    // A missing number reads as all bits set and a missing text as an empty string; neither read
    // reports an error.
    EXPECT_EQ(settings.ReadNumber("Firmware"), 0xFFFFFFFFu);
    EXPECT_EQ(settings.ReadString("PortName"), "");
}

TEST_F(RegistrySettings, WrittenValuesHaveTheirTypesAndReadBack) {
    {
        // The inner block ends this object's life before the next one opens the key, so the values
        // read below come from the registry and not from memory.
        CRegSettings settings(kKeyPath, store_);
        settings.WriteNumber("Interface", 1009);
        settings.WriteString("CradleAppPath", "C:\\fw\\cradle app.bin");
    }
    CRegSettings settings(kKeyPath, store_);  // a later run
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(settings.QueryValue("Interface", type, data));
    EXPECT_EQ(type, static_cast<uint32_t>(REG_DWORD));
    // 1009 is 0x3F1, stored with the low byte first: F1 03 00 00.
    EXPECT_EQ(data, (std::vector<uint8_t>{0xF1, 0x03, 0, 0}));
    ASSERT_TRUE(settings.QueryValue("CradleAppPath", type, data));
    EXPECT_EQ(type, static_cast<uint32_t>(REG_SZ));
    EXPECT_EQ(data, Text("C:\\fw\\cradle app.bin"));
    std::vector<std::string> names = settings.ValueNames();
    std::sort(names.begin(), names.end());  // in the registry's order, which is its own
    EXPECT_EQ(names, (std::vector<std::string>{"CradleAppPath", "Interface"}));
    EXPECT_EQ(settings.ReadNumber("interface"), 1009u);  // names ignore case
    EXPECT_EQ(settings.ReadString("CradleAppPath"), "C:\\fw\\cradle app.bin");
    EXPECT_EQ(settings.ReadString("HHUAppPath"), "");  // the others untouched
}

TEST_F(RegistrySettings, NumbersReadAsTheDialogReadsThem) {
    const struct {
        const char* what;
        DWORD type;
        std::vector<uint8_t> data;
        uint32_t expected;
    } cases[] = {
        {"dword", REG_DWORD, {0x04, 0x80, 0, 0}, 32772},
        {"text \"32772\" is 6 bytes: unusable", REG_SZ, Text("32772"), 0xFFFFFFFFu},
        {"two bytes of binary: the rest is 0xFF", REG_BINARY, {0x01, 0x02}, 0xFFFF0201u},
        {"no data", REG_BINARY, {}, 0xFFFFFFFFu},
        {"five bytes", REG_BINARY, {1, 2, 3, 4, 5}, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        Store("Firmware", c.type, c.data);
        CRegSettings settings(kKeyPath, store_);
        // The size decides, not the type. Up to 4 bytes replace the low bytes of a value that
        // starts as all 0xFF, so 01 02 reads as 0xFFFF0201. Longer data, such as the 6 bytes of
        // "32772" with its zero, leaves it at 0xFFFFFFFF.
        EXPECT_EQ(settings.ReadNumber("Firmware"), c.expected) << c.what;
    }
}

TEST_F(RegistrySettings, TextsReadAsTheDialogReadsThem) {
    // With its zero this text takes exactly 1024 bytes, the most that is read. One more character
    // makes 1025 bytes, and the result is an empty string, not a shortened text.
    const std::string longest(1023, 'p');
    const struct {
        const char* what;
        DWORD type;
        std::vector<uint8_t> data;
        std::string expected;
    } cases[] = {
        {"text", REG_SZ, Text("COM3"), "COM3"},
        {"1023 characters", REG_SZ, Text(longest), longest},
        {"1024 characters", REG_SZ, Text(longest + "q"), ""},
        {"expandable text is not expanded", REG_EXPAND_SZ, Text("%TEMP%\\a.bin"), "%TEMP%\\a.bin"},
        {"multi-text: the first", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}, "a"},
        {"dword", REG_DWORD, {1, 0, 0, 0}, ""},
        {"empty data", REG_SZ, {}, ""},
    };
    for (const auto& c : cases) {
        Store("HHUAppPath", c.type, c.data);
        CRegSettings settings(kKeyPath, store_);
        // Here the type does matter: the dword's bytes 01 00 00 00 would pass as a text of one
        // character, yet the result must be empty. Multi-text ends at its first zero, so only "a"
        // is left.
        EXPECT_EQ(settings.ReadString("HHUAppPath"), c.expected) << c.what;
    }
}

TEST_F(RegistrySettings, DefaultStoreIsTheUsersRegistry) {
    EXPECT_EQ(vx::settings::DefaultSettingsPath(), "");
    // With no store given, the path lies directly under HKEY_CURRENT_USER, which the plain
    // registry calls below confirm. Keeping it under kTestRoot lets TearDown remove it.
    CRegSettings settings(kTestRoot + "\\plain");
    EXPECT_TRUE(settings.IsOpen());
    settings.WriteString("BaudRate", "460800");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, (kTestRoot + "\\plain").c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    char text[16] = {};
    // One byte less than the buffer is offered, so the last zero stays in place and the text is
    // terminated whatever was stored.
    DWORD size = sizeof text - 1;
    EXPECT_EQ(RegQueryValueExA(key, "BaudRate", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_STREQ(text, "460800");
}

// The user's configuration folder (the handshake words live there): the
// folder named for vxflash, else vxflash in the user's application data;
// the variables of other systems do not count here.
TEST(UserConfigDir, IsTheNamedFolderElseTheApplicationData) {
    vxtest::ScopedEnvironment environment({"VXFLASH_CONFIG_DIR", "APPDATA", "XDG_CONFIG_HOME", "HOME"});
    const struct {
        const char* config;
        const char* appData;
        std::string folder;
    } cases[] = {
        {"C:\\vx", "C:\\Users\\u\\AppData\\Roaming", "C:\\vx"},
        {nullptr, "C:\\Users\\u\\AppData\\Roaming", "C:\\Users\\u\\AppData\\Roaming\\vxflash"},
        {nullptr, nullptr, ""},
    };
    // Both stay set through all cases, so the last one, which expects no folder at all, shows that
    // neither is used as a fallback.
    vxtest::ScopedEnvironment::Set("XDG_CONFIG_HOME", "C:\\xdg");
    vxtest::ScopedEnvironment::Set("HOME", "C:\\home");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        vxtest::ScopedEnvironment::Set("VXFLASH_CONFIG_DIR", c.config);
        vxtest::ScopedEnvironment::Set("APPDATA", c.appData);
        EXPECT_EQ(vx::settings::UserConfigDir(), c.folder);
        // Without a folder the path must be empty too; joining anyway would give
        // "/handshake-words", a file at the root of the current drive.
        EXPECT_EQ(vx::UserHandshakeWordsPath(), c.folder.empty() ? "" : c.folder + "/handshake-words");
    }
}

}  // namespace
