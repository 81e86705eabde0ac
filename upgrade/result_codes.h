// Result codes of the update engine. The values are what the camera's
// scripts and log readers see in the exit status and in upfw.log: never
// renumber them.
#pragma once

// The NAND writer, the read-back check and the record store: 0, or a small
// positive code. Codes 2, 3, 4 and 8 mean the same for the writer and the
// check. All are below 0x80, so the run's flag bits never overlap them.
enum nand_code {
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

// Results of the update run itself (UPFW_run_update). The negative ones are
// also rows of the front end's result table.
enum run_code {
  RUN_OK = 0,
  RUN_NO_HEADER = -1,          // the image header could not be read
  RUN_NOT_VERIFIED = -2,       // a payload's CRC-32 is wrong
  RUN_BAD_BOOT_SETTINGS = -4,  // partition table, device map, no "=fs" or no "ker"
  RUN_KERNEL_FAILED = -9,      // no bank for the kernel digit, or no kernel payload
  RUN_FILESYS_FAILED = -10,    // fs digit is not the running bank, or no fs payload
  RUN_BOOT_ARGS_NOT_SET = 18,  // the final write of bootargs and bootcmd failed
  RUN_NOT_SIGNED = -20,        // a signed image whose header changed after its signature check
  RUN_STOPPED = -21,           // SIGHUP, SIGINT or SIGTERM: stopped where the camera boots a whole bank
};

// A failed slot's result is its nand_code OR these bits: RUN_WRITE_FAILED
// when the writer failed (not the check), and the slot's own bit.
constexpr int RUN_WRITE_FAILED = 0x800;
constexpr int RUN_SLOT_BOOT_LOADER = 0x100;  // either boot-loader build
constexpr int RUN_SLOT_KERNEL = 0x200;
constexpr int RUN_SLOT_FILESYS = 0x400;
constexpr int RUN_SLOT_AI = 0x80;
