#include "transport/platform.h"

// Shared pieces of the platform layer live in the headers next to this file;
// this unit anchors the interfaces' vtables.
namespace vx {}
