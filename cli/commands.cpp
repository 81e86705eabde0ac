// Information and boot-setting commands: --show, -v, the options that set
// single boot-loader variables, and the bank switch -S.
//
// Failure texts that name functions ("get_env_mtd_table faild!",
// "flprog_get_part_table faild!", "hs_printenv faild!") stay as they are:
// camera logs and scripts look for them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bank/boot_bank.h"
#include "bank/boot_count.h"
#include "bank/part_table.h"
#include "cli/cli.h"
#include "cli/floor_report.h"
#include "common/fwwords.h"
#include "common/fwtypes.h"
#include "fwenv/fwenv.h"
#include "platform/platform.h"

// Value buffers of the setting options, alive for the whole run. The text
// buffers hold a value of full length plus its terminator.
static char serial_number[33];
static char boot_text[513];  // shared by -C, --bootargs and --bootcmd
static char boot_file[33];
static uint8_t boot_delay = 1;
static uint8_t load_from_flash = 1;
static uint8_t load_from_network = 1;
static uint32_t primary_address = 0;

enum setting_kind {
  SETTING_SWITCH,     // -S: bank switch and reboot
  SETTING_COPY,       // copy into a value buffer, then set the variable
  SETTING_DELAY,      // number, low 8 bits, set as decimal text
  SETTING_KEEP_BYTE,  // number, low 8 bits kept in memory only
  SETTING_KEEP_WORD,  // number kept in memory only
  SETTING_PLAIN,      // set the variable to the argument unchanged
};

struct setting_row {
  int value;             // parser value of the option
  setting_kind kind;
  const char *variable;  // variable written, nullptr when none
  char *buffer;          // SETTING_COPY: value buffer
  size_t buffer_size;    //   and its size (longest value + 1)
  uint8_t *byte;         // SETTING_KEEP_BYTE: where the value is kept
  const char *failure;   // written to standard error when the action fails
};

static const setting_row settings[] = {
    {'S', SETTING_SWITCH, nullptr, nullptr, 0, nullptr, "switch system faild.\n"},
    {'N', SETTING_COPY, "sn", serial_number, sizeof(serial_number), nullptr, "update sn faild.\n"},
    {'C', SETTING_COPY, "bootargs", boot_text, sizeof(boot_text), nullptr, "update cmdline faild.\n"},
    {OPT_BOOTARGS, SETTING_COPY, "bootargs", boot_text, sizeof(boot_text), nullptr, "update bootargs failed. \n"},
    {OPT_BOOTCMD, SETTING_COPY, "bootcmd", boot_text, sizeof(boot_text), nullptr, "update bootcmd failed. \n"},
    {'D', SETTING_DELAY, "bootdelay", nullptr, 0, &boot_delay, "update bootdelay faild.\n"},
    {OPT_AUTO_BOOT, SETTING_KEEP_BYTE, nullptr, nullptr, 0, &load_from_flash, "update auto_boot faild.\n"},
    {OPT_AUTO_DL, SETTING_KEEP_BYTE, nullptr, nullptr, 0, &load_from_network, "update auto_dl faild.\n"},
    {OPT_PRI_ADDR, SETTING_KEEP_WORD, nullptr, nullptr, 0, nullptr, "update pri_addr faild.\n"},
    {OPT_PRI_FILE, SETTING_COPY, "bootfile", boot_file, sizeof(boot_file), nullptr, "update pri_file faild.\n"},
    {OPT_SERVERIP, SETTING_PLAIN, "serverip", nullptr, 0, nullptr, "update tftpd ip address faild.\n"},
    {'E', SETTING_PLAIN, "ethaddr", nullptr, 0, nullptr, "update eth0 mac faild.\n"},
    {OPT_ETH0_IP, SETTING_PLAIN, "ipaddr", nullptr, 0, nullptr, "update eth0 ip address faild.\n"},
    {OPT_ETH0_MASK, SETTING_PLAIN, "netmask", nullptr, 0, nullptr, "update eth0 netmask faild.\n"},
    {OPT_ETH0_GW, SETTING_PLAIN, "gateway", nullptr, 0, nullptr, "update eth0 gateway faild.\n"},
    {'W', SETTING_PLAIN, "wifimac", nullptr, 0, nullptr, "update wifi0 mac faild.\n"},
    {OPT_WIFI0_IP, SETTING_PLAIN, "wifiip", nullptr, 0, nullptr, "update wifi0 ip address faild.\n"},
    {OPT_WIFI0_MASK, SETTING_PLAIN, "wifinm", nullptr, 0, nullptr, "update wifi0 netmask faild.\n"},
    {OPT_WIFI0_GW, SETTING_PLAIN, "wifigw", nullptr, 0, nullptr, "update wifi0 gateway faild.\n"},
};

static const setting_row *find_setting(int value) {
  for (const setting_row &row : settings)
    if (row.value == value) return &row;
  return nullptr;
}

const char *cmd_failure_message(int value) {
  const setting_row *row = find_setting(value);
  return row ? row->failure : nullptr;
}

// Automatic base (0x hexadecimal, 0 octal, else decimal); stops at the first
// unusable character, no digits give 0.
static unsigned long convert(const char *arg) { return strtoul(arg, nullptr, 0); }

// The boot settings of the environment pointed at bank n in *t, in memory.
// 0, or CLI_FAIL after the message.
static int boot_bank_settings(int n, ptb *t) {
  if (flprog_get_part_table(t) < 0) {
    fprintf(stderr, "get_env_mtd_table faild!\n");
    return CLI_FAIL;
  }
  // Any bank may be named now; bootargs without one gets the default
  // boot arguments.
  const bank_edit e = boot_bank_edit(t, {n, 0, true});
  if (e.ker != BANK_MARK_SET && e.ker != BANK_MARK_LEFT) {
    fprintf(stderr, "Can't find kernel partition!\n");
    return CLI_FAIL;
  }
  if (e.fs != BANK_MARK_SET) {
    fprintf(stderr, "Can't find filesys partition!\n");
    return CLI_FAIL;
  }
  return 0;
}

// -S n: point the boot settings at bank n, then reboot. A failure while
// preparing the settings of a valid bank does not stop the reboot; settings
// that could not be written do: the camera would come up on the same bank
// (the environment store has said why, the copy in use is as it was).
static int switch_system(const char *arg) {
  unsigned long n = convert(arg);
  if (n != 1 && n != 2) {
    fprintf(stderr, "Unknown fs index, please choose 1 or 2\n");
    return CLI_FAIL;
  }
  // A bank whose last update failed after its erase began holds no whole
  // system: nothing is switched and the camera is not rebooted.
  if (bank_incomplete(static_cast<int>(n))) {
    fprintf(stderr, "Bank %d is incomplete: its last update failed while it was written. Update it before switching to it.\n",
            static_cast<int>(n));
    return CLI_FAIL;
  }
  ptb t;
  if (boot_bank_settings(static_cast<int>(n), &t) == 0 && set_boot_args(&t) != 0) return CLI_FAIL;
  printf("\tFilesys will switch to fs%d after reboot!\n", static_cast<int>(n));
  fflush(stdout);
  plat_sleep_us(3 * 1000 * 1000);
  return plat_system("reboot");
}

int cmd_setting(int value, const char *arg) {
  const setting_row *row = find_setting(value);
  if (row == nullptr || arg == nullptr) return CLI_FAIL;
  switch (row->kind) {
    case SETTING_SWITCH:
      return switch_system(arg);
    case SETTING_COPY: {
      size_t len = strlen(arg);
      if (len >= row->buffer_size) {
        // Storing a cut value would leave a wrong serial number or boot
        // setting behind; refuse it and write nothing.
        fprintf(stderr, "Value for %s too long (%zu characters, at most %zu)\n", row->variable, len,
                row->buffer_size - 1);
        return CLI_FAIL;
      }
      memcpy(row->buffer, arg, len + 1);
      return hs_setenv(row->variable, row->buffer);
    }
    case SETTING_DELAY: {
      *row->byte = static_cast<uint8_t>(convert(arg) & 0xFF);
      char text[8];
      snprintf(text, sizeof(text), "%d", *row->byte);
      return hs_setenv(row->variable, text);
    }
    case SETTING_KEEP_BYTE:
      *row->byte = static_cast<uint8_t>(convert(arg) & 0xFF);
      return 0;
    case SETTING_KEEP_WORD:
      primary_address = static_cast<uint32_t>(convert(arg));
      return 0;
    case SETTING_PLAIN:
      return hs_setenv(row->variable, arg);
  }
  return CLI_FAIL;
}

// Header line of one record: "(current)" when bootargs or bootcmd names the
// partition, "(nfs)" for a file system while the camera boots over NFS.
static void print_record_header(const ptb &t, const part_info &r, char *name, size_t name_size) {
  size_t len = strnlen(r.name, sizeof(r.name));
  if (len >= name_size) len = name_size - 1;
  memcpy(name, r.name, len);
  name[len] = '\0';
  if (strstr(t.bootargs, name) != nullptr || strstr(t.bootcmd, name) != nullptr)
    printf("%s:(current)\n", name);
  else if (strstr(t.bootargs, "nfs") != nullptr && strstr(name, "fs") != nullptr)
    printf("%s:(nfs)\n", name);
  else
    printf("%s:\n", name);
}

static void print_version_line(const part_info &r) {
  char text[VER_TEXT_SIZE];
  printf("\tversion = %s\n", ver_format(r.ver, text, sizeof text));
}

static void print_date_line(const part_info &r) {
  char text[DATE_TEXT_SIZE];
  printf("\tdate    = %s\n", date_format(r.date, text, sizeof text));
}

int cmd_show(void) {
  printf("Tessavon update version: %s \n", upfw_show_version);
  ptb t;
  if (flprog_get_part_table(&t) < 0) fprintf(stderr, "flprog_get_part_table faild!\n");
  char name[sizeof(t.records[0].name) + 1];
  for (const part_info &r : t.records) {
    if (r.size == 0) continue;
    print_record_header(t, r, name, sizeof(name));
    print_version_line(r);
    printf("\tsize    = 0x%08X (%d K)\n", r.size, static_cast<int>(r.size / 1024));
    print_date_line(r);
  }

  char counting[160];
  boot_count_show_line(counting, sizeof(counting));
  fputs(counting, stdout);
  cli_print_floor();

  // Both are printed as lines: each text gets a line end of its own.
  printf("\nMore details:\n\n");
  printf("Mtd information: \n");
  char mtd_path[PATH_MAX];
  char command[PATH_MAX + 16];
  snprintf(command, sizeof(command), "cat %s ", plat_shell_path("/proc/mtd", mtd_path, sizeof(mtd_path)));
  fflush(stdout);
  plat_system(command);
  int rc = hs_printenv();
  if (rc < 0) {
    fprintf(stderr, "hs_printenv faild!\n");
    return rc;
  }
  return 0;
}

int cmd_version(void) {
  printf("Tessavon update version: %s\n", upfw_tool_version);
  ptb t;
  flprog_get_part_table(&t);
  char name[sizeof(t.records[0].name) + 1];
  for (const part_info &r : t.records) {
    if (r.ver == 0) continue;
    print_record_header(t, r, name, sizeof(name));
    print_version_line(r);
    printf("\tsize    = %d K\n", static_cast<int>(r.size / 1024));
    print_date_line(r);
  }
  return 0;
}
