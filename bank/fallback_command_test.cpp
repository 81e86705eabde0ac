// The fallback command's text: plain boot arguments as they always stood,
// anything the boot loader's parser would change in single quotes, and
// what cannot be quoted safely refused with its reason.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bank/fallback_command.h"

namespace {

const char kCmd[] = "nand read 0x42000000 ker1 0x400000; bootm 0x42000000";
const std::string kArgs =
    "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc";

std::string refusal(const std::string &what) {
  return "Boot counting: the boot arguments hold " + what +
         ", which altbootcmd cannot pass to the boot loader unchanged: bank switch refused, nothing written\n";
}

TEST(FallbackCommand, PlainQuotedOrRefused) {
  struct row {
    std::string args;
    std::string want;  // the command, or the refusal line
    bool ok;
  } rows[] = {
      {kArgs, "setenv bootargs " + kArgs + "; " + kCmd, true},
      {"", std::string("setenv bootargs ; ") + kCmd, true},
      {"a=1 b-c_d.e,f/g:h@i%j+k", std::string("setenv bootargs a=1 b-c_d.e,f/g:h@i%j+k; ") + kCmd, true},
      // what the parser would split, expand, join or cut: single quotes
      {kArgs + " mtdparts=nand0:1M(a);spi0:2M(b)",
       "setenv bootargs '" + kArgs + " mtdparts=nand0:1M(a);spi0:2M(b)'; " + kCmd, true},
      {"x=$y z=${y}", std::string("setenv bootargs 'x=$y z=${y}'; ") + kCmd, true},
      {"a  b", std::string("setenv bootargs 'a  b'; ") + kCmd, true},
      {" a", std::string("setenv bootargs ' a'; ") + kCmd, true},
      {"a ", std::string("setenv bootargs 'a '; ") + kCmd, true},
      {"a #b", std::string("setenv bootargs 'a #b'; ") + kCmd, true},
      {"a&b|c<d>e*f?g[h]i{j}k~l!m`n", std::string("setenv bootargs 'a&b|c<d>e*f?g[h]i{j}k~l!m`n'; ") + kCmd, true},
      {"name=caf\xc3\xa9", std::string("setenv bootargs 'name=caf\xc3\xa9'; ") + kCmd, true},
      // what single quotes are not known to keep
      {"a='b'", refusal("a single quote (')"), false},
      {"a=\"b c\"", refusal("a double quote (\")"), false},
      {"a=\\b", refusal("a backslash (\\)"), false},
      {"a\tb", refusal("a control character (0x09)"), false},
      {"a\nb", refusal("a control character (0x0a)"), false},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.args);
    char buf[1100], why[256];
    memset(buf, 'x', sizeof buf);
    buf[sizeof buf - 1] = '\0';
    const int rc = fallback_command_text(w.args.c_str(), kCmd, buf, sizeof buf, why, sizeof why);
    EXPECT_EQ(w.ok ? 0 : -1, rc);
    EXPECT_EQ(w.want, w.ok ? std::string(buf) : std::string(why));
    if (w.ok) {
      EXPECT_STREQ("", why);
    }
  }
}

// A command longer than its room is refused, never written cut short.
TEST(FallbackCommand, CommandThatDoesNotFitIsRefused) {
  const std::string want = "setenv bootargs 'a;b'; " + std::string(kCmd);
  char buf[128], why[256];
  ASSERT_EQ(0, fallback_command_text("a;b", kCmd, buf, want.size() + 1, why, sizeof why));
  EXPECT_EQ(want, buf);
  EXPECT_EQ(-1, fallback_command_text("a;b", kCmd, buf, want.size(), why, sizeof why));
  EXPECT_EQ("Boot counting: altbootcmd would be longer than " + std::to_string(want.size() - 1) +
                " characters: bank switch refused, nothing written\n",
            why);
}

}  // namespace
