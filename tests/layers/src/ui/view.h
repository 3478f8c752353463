#pragma once
#include "vx_icon.xpm"
#include "command.h"
