#pragma once
#include "settings/settings.h"
#  include <upgrade/upgrade.h>
