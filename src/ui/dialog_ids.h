// Numbers of the main dialog's controls and menu commands, and the texts the
// dialog starts with. The radio button and menu command numbers are also the
// format in which the choices are stored, so they never change.
#pragma once

#include <cstdint>

namespace vx::ui {

enum ControlId : int {
    IDC_TITLE = 1001,          // static: title, large and red
    IDC_LOG = 1002,            // edit: the log
    IDC_PROGRESS = 1003,       // progress bar
    IDC_GROUP_INTERFACE = 1007,
    IDC_RADIO_USB = 1008,
    IDC_RADIO_COM = 1009,
    IDC_PATH = 1010,           // edit: image path
    IDC_BROWSE = 1011,
    IDC_UPGRADE = 1012,
    IDC_STATUS = 1013,         // static: USB connection status
    IDC_LABEL_PORT = 1014,
    IDC_LABEL_BAUD = 1015,
    IDC_PORT = 1017,           // drop-down list: COM ports
    IDC_BAUD = 1018,           // drop-down list: baud rates
    IDC_GROUP_OBJECT = 1021,
    IDC_RADIO_HHU = 1022,
    IDC_RADIO_CRADLE = 1023,
    IDC_JOB_STATUS = 1024,     // static: what the job does or waits for, how it ended
};

enum CommandId : int {
    ID_FILE_EXIT = 32771,
    ID_FIRMWARE_LOADER = 32772,
    ID_FIRMWARE_APP = 32773,
    ID_HELP_ABOUT = 32774,
};

// System-menu command of the About item (the low 4 bits are the system's).
inline constexpr int IDM_ABOUTBOX = 0x0010;
// The elapsed-seconds counter.
inline constexpr int kElapsedTimerId = 1;
inline constexpr int kElapsedTimerPeriodMs = 1000;
// Once, a while after a serial port came or went: the port list again.
inline constexpr int kPortListTimerId = 2;
inline constexpr int kPortListRecheckMs = 1500;
// The seconds of the job status line while the job waits for a device.
inline constexpr int kJobStatusTimerId = 3;
inline constexpr int kJobStatusTimerPeriodMs = 1000;

// Colour references, 0x00BBGGRR.
using ColorRef = uint32_t;
inline constexpr ColorRef kColorRed = 0x000000FFu;
inline constexpr ColorRef kColorGreen = 0x0000FF00u;
inline constexpr ColorRef kColorBlue = 0x00FF0000u;
inline constexpr ColorRef kColorBlack = 0x00000000u;
// The bar's colour before the first Upgrade: the system's own.
inline constexpr ColorRef kColorDefault = 0xFF000000u;

inline constexpr const char kDialogCaption[] = "VX Series Cordless Flash Utility";
inline constexpr const char kTitleText[] = "VX Series Cordless Flash Utility V2.0.1";
inline constexpr const char kUsbConnectedText[] = "USB is connected";
inline constexpr const char kUsbDisconnectedText[] = "USB is disconnected";
inline constexpr const char kSettingsKeyPath[] = "Software\\ZELMAR\\VX7K30 Flash Utility V2";
// Asked when the dialog is to close while a job writes firmware.
inline constexpr const char kStopJobQuestion[] =
    "An upgrade is running. If it is stopped now, the device may be left without working firmware.\n\n"
    "Stop the upgrade and close?";
// Logged when the user has stopped a running job.
inline constexpr const char kJobStoppedText[] =
    "The upgrade was stopped before its end: upgrade the device again before using it.\r\n";
inline constexpr const char kBrowseFilter[] = "Bin Files(*.bin)|*.bin|ALL Files(*.*)|*.*|";
inline constexpr const char kBrowseDefaultExt[] = "bin";
inline constexpr const char* const kBaudRates[] = {"9600", "115200", "230400", "460800"};
inline constexpr const char kAboutCaption[] = "About VX Series Cordless Flash Utility";
inline constexpr const char kAboutVersionText[] = "VX Series Cordless Flash Utility V2.0.1";
inline constexpr const char kAboutWebText[] = "https://vxflash.example.org";
// The About box's line with the release, under its icon.
inline constexpr int IDC_ABOUT_RELEASE = 1025;
inline constexpr const char kAboutMenuText[] = "\xE5\x85\xB3\xE4\xBA\x8E VX7K30 Flash Utility(&A)...";

// Names of the stored values.
inline constexpr const char kValFirmware[] = "Firmware";
inline constexpr const char kValObject[] = "HHUCRADLE";
inline constexpr const char kValInterface[] = "Interface";
inline constexpr const char kValHhuLoaderPath[] = "HHULoaderPath";
inline constexpr const char kValHhuAppPath[] = "HHUAppPath";
inline constexpr const char kValCradleLoaderPath[] = "CradleLoaderPath";
inline constexpr const char kValCradleAppPath[] = "CradleAppPath";
inline constexpr const char kValPortName[] = "PortName";
inline constexpr const char kValBaudRate[] = "BaudRate";

}  // namespace vx::ui
