#pragma once
#include "upgrade/upgrade.h"
#include "platform/platform.h"
#include "cli/command.h"
