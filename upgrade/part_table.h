// The partition records moved to bank/part_table.h; this header stays only
// until the sim camera tool includes that one itself.
#pragma once

#include "bank/part_table.h"
