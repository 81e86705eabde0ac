// The simulated camera's extra interface for the companion programs of host
// builds: the stand-ins of the camera's programs, upfw-simcam and tests.
// Available only in builds with UPFW_SIM; the tool itself never uses it.
// docs/sim.md describes the simulated camera for its users.
#pragma once

#include <cstddef>

// 1 when the simulated camera is active in this process (UPFW_SIM_ROOT was
// set at plat_init or sim_init_companion), else 0.
int plat_sim_active(void);

// Starts the sim for a companion program: like plat_init, but the process
// does not claim to be the tool (UPFW_SIM_TOOL_PID is left as inherited, so
// a power cut inside a stand-in still kills the tool that started it) and
// it reads no fault list (faults belong to the tool's own process).
// 0 (sim on, or UPFW_SIM_ROOT unset), -1 when UPFW_SIM_ROOT is no directory.
int sim_init_companion(void);

// The absolute sim root of this process, "" when the sim is off.
const char *sim_root(void);

// Maps a resolved path (DIR/dev/mtd4) back to the camera path (/dev/mtd4)
// into buf and returns buf. A path outside the root is copied unchanged.
const char *sim_camera_path(const char *resolved, char *buf, size_t size);

// Turns this process's trace on (1) or off (0) and returns the previous
// setting. Inspection reads of a test or of the simulated boot turn it off
// so that they do not count as flash traffic.
int sim_trace_enable(int on);

// Appends one line (without its line end) to the trace, when it is on.
void sim_trace_text(const char *line);

// The camera's flash_erase program (argv: flash_erase DEV START COUNT):
// erases COUNT erase blocks (0: to the end of the device) from byte START,
// block by block through the sim, skipping bad blocks, with the camera's
// messages. Only the erases go into the trace, and only when it is on.
// Its exit status: 0, or 1 after a message on standard error.
int sim_flash_erase_program(int argc, char **argv);
