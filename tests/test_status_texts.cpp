#include <gtest/gtest.h>

#include <string>

#include "engine/zr_upgrade_util.h"

namespace {

struct StatusTextCase {
    const char* accessor;
    std::string (*get)();
    std::string expected;
};

// Written out independently of the implementation. The irregular spacing
// ("! \r\n", "Error :") belongs to the texts: the owner's log shows them as
// they are, and users compare them with older logs.
const StatusTextCase kStatusTexts[] = {
    {"GetUpdateSuccessText", &CZRUpgradeUtil::GetUpdateSuccessText, "Update success.\r\n"},
    {"GetUpdatingAbortText", &CZRUpgradeUtil::GetUpdatingAbortText, "Error: Updating abort !\r\n"},
    {"GetUpdatingText", &CZRUpgradeUtil::GetUpdatingText, "Updating, don't remove power ...\r\n"},
    {"GetFlashVerifyingText", &CZRUpgradeUtil::GetFlashVerifyingText, "Flash verifying ...\r\n"},
    {"GetRetransmitDataText", &CZRUpgradeUtil::GetRetransmitDataText, "Retransmit data.\r\n"},
    {"GetWrongAppFileText", &CZRUpgradeUtil::GetWrongAppFileText, "Error: Wrong application file !\r\n"},
    {"GetWrongLoaderFileText", &CZRUpgradeUtil::GetWrongLoaderFileText, "Error: Wrong boot loader file !\r\n"},
    {"GetCantOpenAppFileText", &CZRUpgradeUtil::GetCantOpenAppFileText, "Error: Can't open application file ! \r\n"},
    {"GetCantOpenLoaderFileText", &CZRUpgradeUtil::GetCantOpenLoaderFileText,
     "Error: Can't open boot loader file ! \r\n"},
    {"GetCantOpenPortText", &CZRUpgradeUtil::GetCantOpenPortText, "Error: Can't open communication port !\r\n"},
    {"GetTransferDataErrorText", &CZRUpgradeUtil::GetTransferDataErrorText, "Error: Transfer data error !\r\n"},
    {"GetFlashVerifyErrorText", &CZRUpgradeUtil::GetFlashVerifyErrorText, "Error : Flash Verify Error !\r\n"},
    {"GetTimeOutText", &CZRUpgradeUtil::GetTimeOutText, "Error : Time out !\r\n"},
};

TEST(StatusTexts, EveryAccessorReturnsItsTextByteForByte) {
    for (const auto& c : kStatusTexts) {
        SCOPED_TRACE(c.accessor);
        const std::string text = c.get();
        // Same length first: a lost blank or a missing '\r' shows up here
        // even where the printed strings look alike.
        EXPECT_EQ(text.size(), c.expected.size());
        EXPECT_EQ(text, c.expected);
    }
}

}  // namespace
