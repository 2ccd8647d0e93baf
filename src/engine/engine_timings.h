#pragma once
// Every pause and budget of the engine's start, supervision, readiness
// checks, stop and version probe, in one record so tests can shrink them.
// The defaults are the program's values. Plain data.

#include <chrono>

namespace quelt::engine {

using std::chrono::milliseconds;

struct EngineTimings {
  // Start: pause after the pre-start kill of old engines.
  milliseconds pre_start_kill_pause{300};
  // Start: pause before each retry of the normal launch.
  milliseconds retry_pause{1000};
  // Start: how long after a spawn the child must still be alive (a child
  // that dies sooner ends the check at once), and the gap between looks at
  // it meanwhile.
  milliseconds life_check_delay{1000};
  milliseconds child_exit_poll{50};
  // Start: how long the readers of a dead engine's output may take to
  // record the lines it printed before its exit.
  milliseconds output_drain_limit{1000};
  // Spawn: bound on writing the configuration to the engine's stdin.
  milliseconds stdin_write_limit{10000};

  // Exit monitor: poll period of the child.
  milliseconds exit_monitor_poll{500};

  // Stale engines and ports: gap between port release probes, and the pause
  // after a kill.
  milliseconds port_release_poll{300};
  milliseconds after_kill_pause{500};

  // Readiness: the whole control API wait, the limit of one pass and the
  // poll interval inside a pass.
  milliseconds ready_budget{30000};
  milliseconds ready_pass_limit{1000};
  milliseconds ready_poll{200};
  // Port gate: how long ports without a listener are rescanned, and how often.
  milliseconds gate_budget{3000};
  milliseconds gate_rescan{200};

  // TUN readiness: gap between status passes and the longest a status
  // request may take, the gap between progress lines, and the shortest
  // interface wait at its end.
  milliseconds tun_check_poll{200};
  milliseconds tun_status_limit{200};
  milliseconds tun_progress_every{2000};
  milliseconds tun_iface_min_wait{1000};
  // TUN process monitor: period of its liveness and log passes.
  milliseconds tun_monitor_period{1000};

  // Stop: grace after SIGTERM before SIGKILL; wait for a root engine.
  milliseconds stop_grace{2000};
  milliseconds root_stop_limit{3000};

  // TUN through the root helper: bound on the whole sudo run (it runs under
  // the engine lock), pause after it, root PID survival checks, the control
  // API wait, the TUN check's budget.
  milliseconds helper_sudo_limit{30000};
  milliseconds helper_after_sudo_pause{500};
  milliseconds root_survival_poll{200};
  milliseconds root_survival_span{1600};
  milliseconds helper_api_budget{30000};
  milliseconds tun_check_budget{5000};
  // Root stop: gap between looks at the root PID.
  milliseconds root_stop_poll{100};
  // Root-direct TUN: life check after the spawn; gap between looks for the
  // TUN device node after modprobe (kTunDevicePolls of them).
  milliseconds root_direct_life_check{800};
  milliseconds tun_device_poll{50};

  // Engine switch: pause between the two kills, and between port tries.
  milliseconds switch_kill_pause{200};
  milliseconds switch_port_retry{200};

  // Version probe: the whole run of "binary -v".
  milliseconds version_probe_limit{5000};
};

}  // namespace quelt::engine
