// Rollback protection end to end: `update` on sim cameras with a stored key
// and images signed with a security version. The security floor and the
// pending value against the verdict of -a, -u and --check, the values the
// bank switch leaves, the debug markers that never lower the floor, and the
// floor's lines in -l, --show and the JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "tests/support/test_support.h"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define HAVE_JSON 1
#endif

namespace {

using ts::read_file;
using ts::run_result;

constexpr int BELOW_FLOOR_EXIT = 256 - 24;

class FloorCli : public cli_fixture::KeyedCli {
 protected:
  // A camera in tmp/NAME with the given upfw-simcam options.
  std::string camera(const std::string &name, std::vector<std::string> opts) {
    const std::string dir = tmp + "/" + name;
    ts::remove_tree(dir);
    run_result r = ts::create_camera(dir, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir;
  }
  // The sample image signed by a.key: sv < 0 writes format 1 (no security
  // version), otherwise format 2 with that security version.
  std::string pack(const std::string &name, int sv) {
    std::vector<std::string> args = {"-o", tmp + "/" + name, "--cmd", "cmd.sh", "--ker", "ker.bin", "--fs",
                                     "fs.bin", "--bld", "bld.bin", "--bld-version", "45.7.5.2", "--version", "45.7.0.81",
                                     "--date", "2024/02/01", "--ai-mask", "0x10",
                                     "--sign", "a.key"};
    if (sv >= 0) args.insert(args.end(), {"--security-version", std::to_string(sv)});
    EXPECT_EQ(tool("upfw-pack", args).status, 0);
    return tmp + "/" + name;
  }
  void set_env(const std::string &cam, const std::string &name, const std::string &value) {
    ASSERT_EQ(tool("upfw-env-setvar", {cam, name, value}).status, 0);
  }
  // The variable as the boot loader loads it, "(none)" when absent.
  std::string env(const std::string &cam, const std::string &name) {
    const std::string out = tool("upfw-simcam", {"env", cam}).out;
    const std::string key = name + "=";
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      if (out.compare(at, key.size(), key) == 0) return out.substr(at + key.size(), end - at - key.size());
      at = end + 1;
    }
    return "(none)";
  }
};

}  // namespace

// The floor and pending value stored, the image's security version, boot
// counting and a stored key against the verdict of -a, --check and -u, and
// what the bank switch leaves in the two variables.
TEST_F(FloorCli, VerdictAndWhatTheSwitchLeaves) {
  struct row {
    const char *what;
    const char *floor;    // stored security_floor, nullptr: absent
    const char *pending;  // stored security_pending, nullptr: absent
    int sv;               // image's security version, -1: a format-1 block
    bool counting;
    bool keys;
    bool refused;
    const char *floor_after;  // "(none)": absent
    const char *pending_after;
  } rows[] = {
      {"nothing stored, format 1", nullptr, nullptr, -1, false, true, false, "(none)", "(none)"},
      {"nothing stored, format 1, counting", nullptr, nullptr, -1, true, true, false, "(none)", "(none)"},
      {"nothing stored, version 0", nullptr, nullptr, 0, true, true, false, "(none)", "(none)"},
      {"nothing stored, version 3", nullptr, nullptr, 3, false, true, false, "3", "(none)"},
      {"nothing stored, version 3, counting", nullptr, nullptr, 3, true, true, false, "(none)", "3"},
      {"at the floor", "3", nullptr, 3, false, true, false, "3", "(none)"},
      {"at the floor, counting", "3", nullptr, 3, true, true, false, "3", "(none)"},
      {"above the floor", "3", nullptr, 4, false, true, false, "4", "(none)"},
      {"above the floor, counting", "3", "0", 4, true, true, false, "3", "4"},
      {"below the floor", "3", nullptr, 2, false, true, true, "3", "(none)"},
      {"below the floor, counting", "3", "5", 2, true, true, true, "3", "5"},
      {"format 1 under a floor", "1", nullptr, -1, true, true, true, "1", "(none)"},
      {"a stale pending value is cleared", "3", "9", 3, true, true, false, "3", "0"},
      {"at the highest floor", "4294967295", nullptr, 0, false, true, true, "4294967295", "(none)"},
      {"a floor that is not a number", "3x", nullptr, 9, false, true, true, "3x", "(none)"},
      {"a floor with a sign", "+3", nullptr, 9, false, true, true, "+3", "(none)"},
      {"no key stored: no floor", "3", nullptr, 2, false, false, false, "3", "(none)"},
  };
  int n = 0;
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    std::vector<std::string> opts;
    if (w.keys) opts.insert(opts.end(), {"--key", tmp + "/a.pub"});
    if (w.counting) opts.insert(opts.end(), {"--bootlimit", "3"});
    const std::string cam = camera("cam", opts);
    if (w.floor) set_env(cam, "security_floor", w.floor);
    if (w.pending) set_env(cam, "security_pending", w.pending);
    const std::string img = pack("fw" + std::to_string(n++) + ".bin", w.sv);
    const std::string before = read_file(cam + "/dev/mtd1");
    const int want = w.refused ? BELOW_FLOOR_EXIT : 0;

    run_result a = tool("update", {"-a", img}, cam);
    EXPECT_EQ(a.status, want) << a.err;
    run_result c = tool("update", {"--check", img}, cam);
    EXPECT_EQ(c.status, want) << c.out;
    EXPECT_EQ(c.out.find("stop at security_floor with status -24 (exit 232)") != std::string::npos, w.refused)
        << c.out;
    run_result u = tool("update", {"-u", img}, cam);
    EXPECT_EQ(u.status, want) << u.err;
    if (w.refused) {
      EXPECT_EQ(u.err.rfind("Image " + img + " refused: ", 0), 0u) << u.err;
      EXPECT_EQ(u.out, "");
      EXPECT_EQ(read_file(cam + "/mnt/nand/upfw.log").substr(0, 4), "-24\n");
      EXPECT_EQ(read_file(cam + "/dev/mtd1"), before);  // not one environment write
    } else {
      EXPECT_NE(env(cam, "bootcmd").find(" ker2 "), std::string::npos);
    }
    EXPECT_EQ(env(cam, "security_floor"), w.floor_after);
    EXPECT_EQ(env(cam, "security_pending"), w.pending_after);
  }
}

// The refusal's words, and the debug markers that turn the gate's date rule
// off: they leave the floor where it is, and the date rule still applies
// on top of the floor without them.
TEST_F(FloorCli, MarkersNeverLowerTheFloor) {
  // Installed firmware dated after the images: the gate's date rule refuses them.
  const std::string cam = camera("cam", {"--key", tmp + "/a.pub", "--fw-date", "2024/06/01"});
  set_env(cam, "security_floor", "5");
  const std::string low = pack("low.bin", 4);
  const std::string old = pack("old.bin", 5);
  run_result r = tool("update", {"-u", low}, cam);
  EXPECT_EQ(r.status, BELOW_FLOOR_EXIT);
  EXPECT_EQ(r.err, "Image " + low + " refused: security version 4 is below the camera's security floor 5\n");
  EXPECT_EQ(tool("update", {"-u", old}, cam).status, 256 - 16);  // the gate's date rule
  for (const char *marker : {"tmp/updbg", "mnt/nand2/updbg"}) {
    SCOPED_TRACE(marker);
    ts::write_file(cam + "/" + marker, "");
    r = tool("update", {"-a", "-u", low}, cam);
    EXPECT_EQ(r.status, BELOW_FLOOR_EXIT) << r.err;
    EXPECT_EQ(tool("update", {"--check", low}, cam).status, BELOW_FLOOR_EXIT);
    unlink((cam + "/" + marker).c_str());
  }
  // Both markers and an environment that says nothing else: still refused.
  ts::write_file(cam + "/tmp/updbg", "");
  ts::write_file(cam + "/mnt/nand2/updbg", "");
  EXPECT_EQ(tool("update", {"-u", low}, cam).status, BELOW_FLOOR_EXIT);
  // The marker still turns off the date rule for an image at the floor.
  r = tool("update", {"-u", old}, cam);
  EXPECT_EQ(r.status, 0) << r.err;
}

// -l names the security version, the floor and each signature's key; --show
// prints the floor line only with a key stored or a value present.
TEST_F(FloorCli, ListingShowAndJson) {
  const std::string cam = camera("cam", {"--key", tmp + "/b.pub", "--bootlimit", "2"});
  const std::string plain = camera("plain", {});
  const std::string img = tmp + "/two.bin";
  ASSERT_EQ(tool("upfw-pack", {"-o", img, "--cmd", "cmd.sh", "--ker", "ker.bin", "--fs", "fs.bin", "--version",
                               "45.7.0.81", "--bld", "bld.bin", "--bld-version", "45.7.5.2", "--date", "2024/02/01", "--ai-mask",
                               "0x10", "--sign",
                               "a.key", "--sign", "b.key",
                               "--security-version", "7"})
                .status,
            0);
  set_env(cam, "security_floor", "2");
  run_result r = tool("update", {"-l", img}, cam);
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t at = r.out.find("Signature: security version 7 (the camera's security floor is 2)\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string sigs = r.out.substr(at);
  const size_t unknown = sigs.find(" (signed with an unknown key)\n");
  const size_t stored = sigs.find(" (a stored key; payload digests are checked by -a and -u)\n");
  EXPECT_TRUE(unknown != std::string::npos && stored != std::string::npos && unknown < stored) << r.out;

  r = tool("update", {"--show"}, cam);
  EXPECT_NE(r.out.find("Security floor: 2, nothing pending\n"), std::string::npos) << r.out;
  r = tool("update", {"-u", img}, cam);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = tool("update", {"--show"}, cam);
  EXPECT_NE(r.out.find("Security floor: 2, 7 pending until the new bank is confirmed\n"), std::string::npos)
      << r.out;
  r = tool("update", {"--check", img}, cam);
  EXPECT_NE(r.out.find("security floor: 2, 7 pending until the new bank is confirmed\n"
                       "image security version: 7, accepted\n"),
            std::string::npos)
      << r.out;
  // No key, no variable: not a word of it.
  for (const char *opt : {"--show", "-v"}) {
    EXPECT_EQ(tool("update", {opt}, plain).out.find("ecurity"), std::string::npos);
  }
  EXPECT_EQ(tool("update", {"--check", img}, plain).out.find("ecurity"), std::string::npos);
#ifdef HAVE_JSON
  nlohmann::json doc = nlohmann::json::parse(tool("update", {"--show", "--json"}, cam).out);
  EXPECT_EQ(doc["security_floor"]["floor"], 2);
  EXPECT_EQ(doc["security_floor"]["pending"], 7);
  doc = nlohmann::json::parse(tool("update", {"--check", "--json", img}, cam).out);
  EXPECT_EQ(doc["security_floor"]["image_security_version"], 7);
  EXPECT_TRUE(doc["security_floor"]["refusal"].is_null());
  set_env(cam, "security_floor", "8");
  doc = nlohmann::json::parse(tool("update", {"--check", "--json", img}, cam).out);
  EXPECT_EQ(doc["verdict"]["stage"], "security_floor");
  EXPECT_EQ(doc["verdict"]["status"], -24);
  EXPECT_EQ(doc["security_floor"]["refusal"], "security version 7 is below the camera's security floor 8");
  EXPECT_FALSE(nlohmann::json::parse(tool("update", {"--show", "--json"}, plain).out).contains("security_floor"));
#endif
}
