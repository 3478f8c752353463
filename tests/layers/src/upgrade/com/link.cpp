#include "../upgrade.h"
#include "upgrade/upgrade.h"
#include "../../cli/command.h"
