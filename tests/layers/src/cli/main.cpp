#include "command.h"
#include <vector>
