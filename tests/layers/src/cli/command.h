#pragma once
#include "sim/model.h"
#include "ui/view.h"
