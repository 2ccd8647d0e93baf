#pragma once
// Forwards to the data root and UI preferences headers; kept only until its
// last includers name those directly.

#include "core/data_root.h"
#include "core/ui_prefs.h"
