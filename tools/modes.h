#pragma once

#include "tools/line.h"
#include "tools/options.h"

namespace unitsim {

// Each returns the exit status: 0 for a verified frame (load) or a finished run (device).
int run_unit(const Options &options, const Line &line);
int run_device(const Options &options, Line &line);

// "line settings: 4800 8N1" as this side sees them: on a pty, what the other side set; on a
// serial device, what this side set.
void report_line_settings(const Line &line);

}  // namespace unitsim
