#pragma once
// The door to the main engine's lifecycle (core/lifecycle) and the standby
// test engine (core/standby) for everything outside them: the front end and
// the core's other areas call the engines through what this header exposes,
// never through those folders' own headers.

#include "core/lifecycle/engine_data_dir.h"
#include "core/lifecycle/engine_probes.h"
#include "core/lifecycle/engine_start_entry.h"
#include "core/lifecycle/engine_status.h"
#include "core/lifecycle/engine_stop.h"
#include "core/lifecycle/hosts_snapshot.h"
#include "core/lifecycle/node_choice.h"
#include "core/lifecycle/node_selection.h"
#include "core/lifecycle/our_engine_port.h"
#include "core/lifecycle/proxy_mode_switch.h"
#include "core/standby/standby_engine.h"
