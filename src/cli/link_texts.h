// What vxflash says about the devices of each link, beside what the
// upgrader's link table (upgrade/link_kinds.h) knows of them: one row per
// link, so that no part of the command line keeps its own flag for it.
#pragma once

#include "upgrade/link_kinds.h"

namespace vx::cli {

struct LinkTexts {
    LinkKind kind;
    // Two names of one device: "'a' and 'b' are the same port".
    const char* deviceWord;
    // A device without a name (the first one found): what --wait waits for,
    // and why the job could not open it when there was none.
    const char* unnamed;
    const char* noneFound;
    // Before a named device that --wait waits for.
    const char* awaitedPrefix;
    // Where the devices of the link are shown, after a name that was not found.
    const char* listAdvice;
    // Its devices go by several names (a raw HID node, an interface path):
    // told apart by the platform's stable path.
    bool stablePath;
    // Its arrivals come through the device-change source: --wait looks for
    // its devices when one is reported, and every second besides.
    bool arrivalsReported;
};

const LinkTexts& TextsOf(LinkKind kind);

}  // namespace vx::cli
