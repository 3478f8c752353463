#pragma once
#include "transport/port.h"
#include "sim/model.h"
