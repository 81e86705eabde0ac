// Every result code of `update` in one place: the front end's, the
// compatibility gate's, the update run's, the NAND writer's and check's,
// the run's flag bits, and the texts of the result table. The values are
// what the camera's scripts and log readers see in the exit status and in
// upfw.log: never renumber them, never change a text.
#pragma once

// ---- the front end ------------------------------------------------------------

// A command line, option or command that failed; the process then ends with
// this status (255).
constexpr int CLI_FAIL = -1;
// The platform could not start (a sim root that is no directory).
constexpr int CLI_NO_PLATFORM = 2;
// Another run that changes the camera (-u, -a, -S, --mark-good, a setting
// option) holds the lock: this one was refused before it did anything
// (status 234). Never written to the logs, which are the other run's.
constexpr int CLI_BUSY = -22;

// ---- the result table ----------------------------------------------------------

// Results of an update as the result table names them; the camera's
// scripts know these numbers, never renumber them. The update run returns
// some of them (the rest come from older tool versions and stay named).
enum upfw_result : int {
  UPFW_RESULT_SUCCESS = 0,
  UPFW_RESULT_FAILED = -1,
  UPFW_RESULT_NOT_VERIFIED = -2,
  UPFW_RESULT_NOT_ANALYSED = -3,
  UPFW_RESULT_PTB_FAILED = -4,
  UPFW_RESULT_BLD_FAILED = -6,
  UPFW_RESULT_HAL_FAILED = -7,
  UPFW_RESULT_DSP_FAILED = -8,
  UPFW_RESULT_KERNEL_FAILED = -9,
  UPFW_RESULT_FILESYS_FAILED = -10,
  UPFW_RESULT_CMDLINE_FAILED = -11,
  UPFW_RESULT_KERNEL1_MISMATCH = -12,
  UPFW_RESULT_KERNEL2_MISMATCH = -13,
  UPFW_RESULT_DDR_MISMATCH = -14,
  // With keys stored: the image is not signed by a stored key, or not as
  // signed (refused by -a/-u before anything else), or its header changed
  // between that check and the update run.
  UPFW_RESULT_NOT_SIGNED = -20,
  // SIGHUP, SIGINT or SIGTERM stopped the update where the camera boots a
  // whole bank: the old one before the switch, the new one after it. No
  // in-place partition (boot loader, AI) and no environment write-back was
  // left half done.
  UPFW_RESULT_STOPPED = -21,
  // With keys stored: the image's signed security version is below the
  // camera's security floor, or the floor stored is not a number (refused
  // by -a/-u before anything else; exit status 232). No marker file or
  // option lowers the floor.
  UPFW_RESULT_BELOW_FLOOR = -24,
  // An image read from a URL or standard input (-u URL, -u -). Each stops
  // the update where the camera boots its old bank: nothing of the image
  // became live.
  UPFW_RESULT_CONNECT_FAILED = -30,  // the server could not be reached (after the retries)
  UPFW_RESULT_HTTP_STATUS = -31,     // the server answered an error status (the message names it), an HTML page, or too many redirects
  UPFW_RESULT_TIMED_OUT = -32,       // the download's time limit, or no byte for the stall time
  UPFW_RESULT_STREAM_SHORT = -33,    // the stream ended before the image did (after the retries)
  UPFW_RESULT_SOURCE_CHANGED = -34,  // the file on the server changed between two requests (If-Range guard)
  UPFW_RESULT_CERT_REFUSED = -35,    // the server's certificate was refused (https)
  UPFW_RESULT_FETCH_FAILED = -36,    // upfw-fetch could not be started, or its answer made no sense
};


// The result table's texts; a result without a row is written as
// "ErrCode(0x%08x) " by the front end. The spellings are those the camera's
// scripts and log readers know.
struct upfw_result_row {
  upfw_result result;
  const char *text;
};
inline constexpr upfw_result_row upfw_result_texts[] = {
    {UPFW_RESULT_SUCCESS, "update success!"},
    {UPFW_RESULT_FAILED, "update faild!"},
    {UPFW_RESULT_NOT_VERIFIED, "verify update firmware faild!"},
    {UPFW_RESULT_NOT_ANALYSED, "analysis update firmware faild!"},
    {UPFW_RESULT_PTB_FAILED, "update ptb partition faild!"},
    {UPFW_RESULT_BLD_FAILED, "update bld partition faild!"},
    {UPFW_RESULT_HAL_FAILED, "update hal partition faild!"},
    {UPFW_RESULT_DSP_FAILED, "update dsp partition faild!"},
    {UPFW_RESULT_KERNEL_FAILED, "update kernel partition faild!"},
    {UPFW_RESULT_FILESYS_FAILED, "update filesys partition faild!"},
    {UPFW_RESULT_CMDLINE_FAILED, "update cmdline faild!"},
    {UPFW_RESULT_KERNEL1_MISMATCH, "kernel 1 version mismatch!"},
    {UPFW_RESULT_KERNEL2_MISMATCH, "kernel 2 version mismatch!"},
    {UPFW_RESULT_DDR_MISMATCH, "ddr dismatch!"},
    {UPFW_RESULT_NOT_SIGNED, "image signature not accepted!"},
    {UPFW_RESULT_STOPPED, "update stopped by a signal!"},
    {UPFW_RESULT_BELOW_FLOOR, "image security version below the security floor!"},
    {UPFW_RESULT_CONNECT_FAILED, "image server not reached!"},
    {UPFW_RESULT_HTTP_STATUS, "image server refused the download!"},
    {UPFW_RESULT_TIMED_OUT, "image download timed out!"},
    {UPFW_RESULT_STREAM_SHORT, "image stream ended early!"},
    {UPFW_RESULT_SOURCE_CHANGED, "image changed on the server during the download!"},
    {UPFW_RESULT_CERT_REFUSED, "image server certificate refused!"},
    {UPFW_RESULT_FETCH_FAILED, "image download program failed!"},
};

// ---- the compatibility gate -------------------------------------------------------

// Results of the gate; the exit status of `update -a` / `-u` when it
// refuses. The values are what the camera's scripts see: never renumber.
enum gate_code : int {
  GATE_PASS = 0,
  GATE_FAIL = -1,           // the image or the product code cannot be read, or the AI type does not suit
  GATE_NO_PART_TABLE = -4,  // the partition records cannot be read
  GATE_WRONG_LINE = -15,    // the firmware's product line is in neither bank
  GATE_TOO_OLD = -16,       // older than the installed firmware or than a model needs
};

// Results of the AI type check.
enum ai_check : int {
  AI_SUITS = 0,
  AI_MISMATCH = -1,
};

// ---- the update run -------------------------------------------------------------

// Results of the update run itself (UPFW_run_update). The negative ones are
// rows of the result table, named from it, so the two can never disagree.
enum run_code : int {
  RUN_OK = UPFW_RESULT_SUCCESS,
  RUN_NO_HEADER = UPFW_RESULT_FAILED,              // the image header could not be read
  RUN_NOT_VERIFIED = UPFW_RESULT_NOT_VERIFIED,     // a payload's CRC-32 is wrong
  RUN_BAD_BOOT_SETTINGS = UPFW_RESULT_PTB_FAILED,  // partition table, device map, no "=fs" or no "ker"
  RUN_KERNEL_FAILED = UPFW_RESULT_KERNEL_FAILED,   // no bank for the kernel digit, or no kernel payload
  RUN_FILESYS_FAILED = UPFW_RESULT_FILESYS_FAILED, // fs digit is not the running bank, or no fs payload
  RUN_BOOT_ARGS_NOT_SET = 18,                      // the final write of bootargs and bootcmd failed
  RUN_NOT_SIGNED = UPFW_RESULT_NOT_SIGNED,         // a signed image whose header changed after its signature check
  RUN_STOPPED = UPFW_RESULT_STOPPED,               // SIGHUP, SIGINT or SIGTERM: stopped where the camera boots a whole bank
  RUN_BELOW_FLOOR = UPFW_RESULT_BELOW_FLOOR,       // a signed image below the camera's security floor
};

// A failed slot's result is its nand_code OR these bits: RUN_WRITE_FAILED
// when the writer failed (not the check), and the slot's own bit.
constexpr int RUN_WRITE_FAILED = 0x800;
constexpr int RUN_SLOT_BOOT_LOADER = 0x100;  // either boot-loader build
constexpr int RUN_SLOT_KERNEL = 0x200;
constexpr int RUN_SLOT_FILESYS = 0x400;
constexpr int RUN_SLOT_AI = 0x80;

// ---- the NAND writer, the read-back check and the record store --------------------

// The NAND writer, the read-back check and the record store: 0, or a small
// positive code. Codes 2, 3, 4 and 8 mean the same for the writer and the
// check. All are below 0x80, so the run's flag bits never overlap them.
enum nand_code : int {
  NAND_OK = 0,
  NAND_ERASE_FAILED = 1,          // flash_erase exited nonzero
  NAND_OPEN_FAILED = 2,           // the device node does not open
  NAND_GEOMETRY_FAILED = 3,       // MEMGETINFO failed
  NAND_UNKNOWN_GEOMETRY = 4,      // not a page/spare pair of raw NAND
  NAND_IMAGE_OPEN_FAILED = 5,     // the image file does not open
  NAND_NOT_PAGE_ALIGNED = 6,      // no fill allowed and a short last page
  NAND_DOES_NOT_FIT = 7,          // more pages than the good blocks hold
  NAND_BAD_BLOCK_QUERY_FAILED = 8,
  NAND_IMAGE_READ_FAILED = 9,     // a read from the image failed or was short
  NAND_PAGE_WRITE_FAILED = 10,
  NAND_PARTLY_WRITTEN = 11,       // the partition's or the image's end came first
  NAND_PAGE_READ_FAILED = 12,
  NAND_PARTLY_READ = 13,          // the partition's end came first
  NAND_CRC_MISMATCH = 14,
  NAND_UNKNOWN_PART = 15,         // written, but no partition record of that name
  NAND_RECORD_NOT_STORED = 17,    // the environment write-back failed
  NAND_DIGEST_MISMATCH = 19,      // a signed image: the bytes read for the partition are not the signed ones
  NAND_STOPPED = 20,              // a stop signal came; the pages so far are written (never an exit status:
                                  // the run answers it with RUN_STOPPED)
};
