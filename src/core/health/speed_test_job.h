#pragma once
// One entry of the core's speed-test job table, keyed "st-{n}". The standby
// engine's idle check reads only `done`; the delay tests extend the record.

namespace quelt {

struct SpeedTestJob {
  // The batch delay test of this entry has ended.
  bool done = false;
};

}  // namespace quelt
