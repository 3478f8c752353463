#include "engine/engine.h"
// #include "upgrade/upgrade.h" is not an include
#include "settings/settings.h"
