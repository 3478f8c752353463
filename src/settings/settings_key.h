// The store under the program's settings: one key of the per-user registry,
// whose values are typed and read and written whole. The rules that give
// those values their meaning (what counts as a number or a text) are the
// settings' own (ui/reg_settings.h); a store only keeps them.
//
// On Linux the per-user registry is the settings file in the user's
// configuration folder, in the registry export syntax (reg_text.h); on
// Windows it is the registry itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vx::settings {

// Value types, numbered as the registry numbers them.
enum ValueType : uint32_t {
    kRegNone = 0,
    kRegSz = 1,
    kRegExpandSz = 2,
    kRegBinary = 3,
    kRegDword = 4,
    kRegMultiSz = 7,
};

// An open key. Names of values are compared without regard to case.
class ISettingsKey {
public:
    virtual ~ISettingsKey() = default;

    // The value as stored: its type and its bytes. False when it is missing
    // or cannot be read.
    virtual bool QueryValue(const std::string& name, uint32_t& type, std::vector<uint8_t>& data) = 0;
    // Stores a value of any type; false when it could not be stored.
    virtual bool SetValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) = 0;
    // The names of the values the key holds, in the store's order.
    virtual std::vector<std::string> ValueNames() = 0;
};

// Opens HKEY_CURRENT_USER\<keyPath> for reading and writing, creating it
// when it does not exist. Null when it could be neither opened nor created.
// `storePath` is the store: on Linux the settings file; on Windows the
// registry, below the key `storePath` of HKEY_CURRENT_USER when that is not
// empty (a store apart, for tests and demonstrations). `notice` gets what
// the user should hear of a problem met on the way (a settings file that
// cannot be read, one that was set aside): short lines, each ending in
// '\n'; nothing otherwise.
std::unique_ptr<ISettingsKey> OpenUserKey(const std::string& keyPath, const std::string& storePath,
                                          std::string& notice);

// The user's own store: on Linux "settings.reg" in UserConfigDir() (empty
// when there is no such folder); on Windows "", the registry itself.
std::string DefaultSettingsPath();

}  // namespace vx::settings
