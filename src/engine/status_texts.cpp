/*
 * Keeps the wording of the log lines in one place and hands each out as a new std::string, which
 * the caller may move into the log call without touching the constant. Each text ends in its own
 * CR LF, because the log appends what it gets unchanged.
 */
#include "engine/zr_upgrade_util.h"

// The fixed log texts, byte for byte; the irregular spacing is part of them.
namespace {
constexpr const char kUpdateSuccess[] = "Update success.\r\n";
constexpr const char kUpdatingAbort[] = "Error: Updating abort !\r\n";
constexpr const char kUpdating[] = "Updating, don't remove power ...\r\n";
constexpr const char kFlashVerifying[] = "Flash verifying ...\r\n";
constexpr const char kRetransmitData[] = "Retransmit data.\r\n";
constexpr const char kWrongAppFile[] = "Error: Wrong application file !\r\n";
constexpr const char kWrongLoaderFile[] = "Error: Wrong boot loader file !\r\n";
// This text and the next have a space between the exclamation mark and the CR LF, which an editor
// that trims or tidies strings would lose.
constexpr const char kCantOpenAppFile[] = "Error: Can't open application file ! \r\n";
constexpr const char kCantOpenLoaderFile[] = "Error: Can't open boot loader file ! \r\n";
constexpr const char kCantOpenPort[] = "Error: Can't open communication port !\r\n";
constexpr const char kTransferDataError[] = "Error: Transfer data error !\r\n";
// Here and in the next text a space stands before the colon, so a search of the log for "Error:"
// does not find these two.
constexpr const char kFlashVerifyError[] = "Error : Flash Verify Error !\r\n";
constexpr const char kTimeOut[] = "Error : Time out !\r\n";
}  // namespace

std::string CZRUpgradeUtil::GetUpdateSuccessText() { return kUpdateSuccess; }
std::string CZRUpgradeUtil::GetUpdatingAbortText() { return kUpdatingAbort; }
std::string CZRUpgradeUtil::GetUpdatingText() { return kUpdating; }
std::string CZRUpgradeUtil::GetFlashVerifyingText() { return kFlashVerifying; }
std::string CZRUpgradeUtil::GetRetransmitDataText() { return kRetransmitData; }
std::string CZRUpgradeUtil::GetWrongAppFileText() { return kWrongAppFile; }
std::string CZRUpgradeUtil::GetWrongLoaderFileText() { return kWrongLoaderFile; }
std::string CZRUpgradeUtil::GetCantOpenAppFileText() { return kCantOpenAppFile; }
std::string CZRUpgradeUtil::GetCantOpenLoaderFileText() { return kCantOpenLoaderFile; }
std::string CZRUpgradeUtil::GetCantOpenPortText() { return kCantOpenPort; }
std::string CZRUpgradeUtil::GetTransferDataErrorText() { return kTransferDataError; }
std::string CZRUpgradeUtil::GetFlashVerifyErrorText() { return kFlashVerifyError; }
std::string CZRUpgradeUtil::GetTimeOutText() { return kTimeOut; }
