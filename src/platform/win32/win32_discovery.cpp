// What is attached: the present HID interfaces (device set-up API and the HID
// class driver) and the serial ports the system lists in its device map,
// with the USB identifiers of those on a USB adapter (device set-up API).

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/usb_ids.h"
#include "platform/win32/win32_api.h"
// After <windows.h>, which they build on.
extern "C" {  // the HID headers declare C functions without saying so
#include <hidsdi.h>
}
#include <setupapi.h>

namespace vx::win {

namespace {

// Bounds on what the system hands out, so that a broken driver cannot make a
// walk endless.
constexpr DWORD kMaxInterfaces = 4096;
constexpr DWORD kMaxDetailBytes = 64 * 1024;
constexpr DWORD kMaxSerialPorts = 1024;

// Path of one enumerated interface and its HID attributes. True when the path
// was obtained; `info.attributesRead` tells whether the attributes were read.
bool ReadInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& entry, HidInterfaceInfo& info) {
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &entry, nullptr, 0, &needed, nullptr);
    if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || needed > kMaxDetailBytes) return false;
    // Aligned storage for the record, with one spare zero byte at its end.
    std::unique_ptr<DWORD[]> storage(new (std::nothrow) DWORD[needed / sizeof(DWORD) + 2]());
    if (!storage) return false;
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.get());
    // The size of the record's fixed part, not of the buffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &entry, detail, needed, nullptr, nullptr)) return false;
    const size_t room = needed - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    info.path.assign(detail->DevicePath, strnlen(detail->DevicePath, room));

    // Opened for attribute queries only: no access, no overlapped I/O.
    HANDLE file = CreateFileA(info.path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (file != INVALID_HANDLE_VALUE) {
        if (HidD_GetAttributes(file, &attributes)) {
            info.attributesRead = true;
            info.vendorId = attributes.VendorID;
            info.productId = attributes.ProductID;
            info.versionNumber = attributes.VersionNumber;
        }
        CloseHandle(file);
    }
    return true;
}

// The Ports (COM & LPT) device set-up class, GUID_DEVCLASS_PORTS.
const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Gives every port in `ports` that is on a USB adapter its vendor and product
// identifiers, from the hardware IDs of the present devices of the Ports
// class, matched by their port names. A port the set-up API does not know
// keeps none.
void AddUsbIdentifiers(std::vector<SerialPortInfo>& ports) {
    HDEVINFO set = SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return;
    for (DWORD index = 0; index < kMaxSerialPorts; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiEnumDeviceInfo(set, index, &device)) break;
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        char name[256] = {};
        DWORD nameBytes = sizeof name - 1;
        DWORD type = 0;
        const bool named = RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name),
                                            &nameBytes) == ERROR_SUCCESS &&
                           type == REG_SZ;
        RegCloseKey(key);
        if (!named) continue;
        const std::string portName(name, strnlen(name, sizeof name - 1));
        auto port = std::find_if(ports.begin(), ports.end(), [&](const SerialPortInfo& p) {
            return p.name.size() == portName.size() &&
                   std::equal(p.name.begin(), p.name.end(), portName.begin(), [](char a, char b) {
                       return std::toupper(static_cast<unsigned char>(a)) ==
                              std::toupper(static_cast<unsigned char>(b));
                   });
        });
        if (port == ports.end()) continue;
        // A list of texts, each ended by a zero, the list by another; two
        // spare zero bytes end it whatever the driver wrote.
        char ids[2048] = {};
        if (!SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids),
                                               sizeof ids - 2, nullptr)) {
            continue;
        }
        for (const char* id = ids; *id != '\0' && id < ids + sizeof ids - 2; id += strlen(id) + 1) {
            if (UsbIdsFromHardwareId(id, port->usbVendorId, port->usbProductId)) break;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

std::vector<HidInterfaceInfo> EnumerateHidInterfaces() {
    std::vector<HidInterfaceInfo> found;
    GUID hidClass;
    HidD_GetHidGuid(&hidClass);
    HDEVINFO set = SetupDiGetClassDevsA(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return found;
    for (DWORD index = 0; index < kMaxInterfaces; ++index) {
        SP_DEVICE_INTERFACE_DATA entry{};
        entry.cbSize = sizeof entry;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, index, &entry)) break;
        HidInterfaceInfo info;
        // An interface whose path cannot be read is listed without
        // identifiers, so that the order stays the system's.
        ReadInterface(set, entry, info);
        found.push_back(std::move(info));
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

std::vector<SerialPortInfo> EnumerateSerialPorts() {
    std::vector<SerialPortInfo> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return ports;
    }
    for (DWORD index = 0; index < kMaxSerialPorts; ++index) {
        char name[256];
        DWORD nameLength = sizeof name;  // 255 characters and the zero
        BYTE data[256] = {};
        DWORD dataBytes = 255;
        DWORD type = 0;
        if (RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataBytes) != ERROR_SUCCESS) break;
        // The value's data is the port name ("COM3"); its name is the
        // driver's and not used.
        const char* text = reinterpret_cast<const char*>(data);
        SerialPortInfo port;
        port.name.assign(text, strnlen(text, dataBytes));
        if (port.name.empty()) continue;
        port.path = SerialDevicePath(port.name);
        ports.push_back(std::move(port));
    }
    RegCloseKey(key);
    AddUsbIdentifiers(ports);
    return ports;
}

std::string SerialDevicePath(const std::string& portName) {
    if (portName.empty() || portName.find_first_of("\\/") != std::string::npos) return portName;
    return "\\\\.\\" + portName;
}

}  // namespace vx::win
