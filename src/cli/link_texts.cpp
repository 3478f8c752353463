/*
 * Holds the command line's wording for each link and finds a link's row by its kind.
 */
#include "link_texts.h"

namespace vx::cli {

namespace {

constexpr LinkTexts kTexts[] = {
    {LinkKind::Com, "port", "", "", "", "'vxflash list' shows the serial ports", false, false},
    {LinkKind::Usb, "device", "a cradle on USB",
     "no cradle found on USB (is it plugged in? 'vxflash list' shows what is attached)", "the USB interface ",
     "'vxflash list' shows the cradles attached by USB", true, true},
};

}  // namespace

const LinkTexts& TextsOf(LinkKind kind) {
    for (const LinkTexts& texts : kTexts) {
        if (texts.kind == kind) return texts;
    }
    // A kind without a row gets the first one, the serial port's texts.
    return kTexts[0];
}

}  // namespace vx::cli
