// The run configuration the application builds for a press of the run control: a full or a
// quick benchmark of every workload on the CPU, GPU and NPU roles, from the settings and, in a
// development build, the environment knobs (ZENTRIK_QUICK, ZENTRIK_SECONDS, ZENTRIK_BACKENDS,
// ZENTRIK_EXTRAS, ZENTRIK_PEAK). A production build reads no knob here.
#pragma once

#include "base/build_config.h"
#include "json/json.h"
#include "run/run_config.h"

namespace zentrik {

// Quick when the setting "quick" is true or the knob ZENTRIK_QUICK is "1": 1 s and 10 timed
// iterations after 3 warm-up ones, else 2 s, 30 and 10. ZENTRIK_SECONDS, a finite number above
// 0, replaces the seconds of either. ZENTRIK_BACKENDS names the backends, split at "," with
// blanks trimmed and empty names dropped (all backends when none is left). Extras when the
// setting "extras" is true or ZENTRIK_EXTRAS is "1"; the peak test unless ZENTRIK_PEAK is "0".
RunConfig runConfigFor(const Json& settings, const BuildConfig& build);

}  // namespace zentrik
