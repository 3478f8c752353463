#include "platform/platform.h"
#include <termios.h>
#include "engine/engine.h"
