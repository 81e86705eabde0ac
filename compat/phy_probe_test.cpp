/*
 * Checks the MDIO probe against a simulated camera whose controller behaviour comes from the
 * sim/mdio and sim/faults files. Each row checks the returned value, the console message, the
 * command words written, how many 100 us and 5 ms sleeps were taken, and that /dev/mem is closed
 * afterwards. A second test probes three times in a row to show that each probe maps and releases
 * its own window.
 */
#include "compat/phy_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/compat_test_support.h"

using namespace compat_fixture;

namespace {


TEST(PhyProbe, ControllerStatesAndResults) {
  // Probing phy 3, register 2 writes a zero command word and then (3 << 8) | 2 = 0x302.
  const std::vector<std::string> command = {"mdio_cmd 0x00000000", "mdio_cmd 0x00000302"};
  struct row {
    const char *what;
    bool dev_mem;
    const char *mdio;    // sim/mdio content
    const char *faults;  // sim/faults content
    int result;
    const char *message;  // expected in standard output ("" none)
    bool commanded;       // the command words were written
    // With the ready bit never set, one wait reads the control word 999 times and sleeps after
    // each read. When a command never finishes, the first wait passes at once and each of the 100
    // later waits sleeps 999 times before a 5 ms pause: 99,900 short and 100 long sleeps.
    int short_sleeps;     // 100 us sleeps
    int long_sleeps;      // 5 ms sleeps
  } rows[] = {
      {"JL1101 answers at once", true, "value=0x937C\n", "", 0x937C, "init=====map_base=", true, 0, 0},
      {"upper half set", true, "ready=1\nfinish=1\nvalue=0x1937C\n", "", 0x1937C, "", true, 0, 0},
      {"default register", true, "", "", 0xFFFF, "", true, 0, 0},
      {"never ready", true, "ready=0\n", "", 0, "\n ======== mdio not ready, use new phy 8211 ===== \n", false, 999,
       0},
      {"never finishes", true, "finish=0\n", "", 0, "get_net_phy_id failure\n", true, 100 * 999, 100},
      {"no /dev/mem", false, "", "", -1, "Faile to open /dev/mem .\n", false, 0, 0},
      {"map refused", true, "", "mmap /dev/mem *\n", -1, "mmap phyaddr 0x10011000 failed !\n", false, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    OPEN_CAMERA_OR_SKIP(cam);
    if (r.dev_mem) {
      ASSERT_TRUE(cam.exists("dev/mem"));
    } else {
      cam.remove("dev/mem");
    }
    cam.put("sim/mdio", r.mdio);
    cam.put("sim/faults", r.faults);
    cam.restart();

    testing::internal::CaptureStdout();
    int result = get_net_phy_id(3, 2);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, r.result);
    // An empty expected message is found at position 0 of any output, so it asserts nothing.
    EXPECT_NE(out.find(r.message), std::string::npos) << out;
    EXPECT_EQ(trace_lines(cam, "mdio_cmd"), r.commanded ? command : std::vector<std::string>{});
    EXPECT_EQ(trace_count(cam, "sleep"), r.short_sleeps + r.long_sleeps);
    EXPECT_EQ(trace_count(cam, "sleep 5000"), r.long_sleeps);
    EXPECT_EQ(fds_open_on(cam, "dev/mem"), 0) << "/dev/mem left open";
  }
}

// The window is released after every probe, so probes can follow each other.
TEST(PhyProbe, RepeatedProbesReleaseTheWindow) {
  OPEN_CAMERA_OR_SKIP(cam);
  cam.put("sim/mdio", "value=0x937C\n");
  cam.restart();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(get_net_phy_id(3, 2), 0x937C);
    EXPECT_EQ(fds_open_on(cam, "dev/mem"), 0);
  }
  EXPECT_EQ(trace_count(cam, "mmap"), 3);
  EXPECT_EQ(trace_count(cam, "mdio_cmd"), 6);
}

}  // namespace
