// The repair record: "repair-id.task" in the program directory, one game
// number a line, appended whenever a game is found to need repair (a block
// a LAN-sync puller could not verify, a block or seed that cannot be read).
// The host's tools read it to repair those games.
//
// Threads: any. Writers of this process take turns; another process
// holding the file makes an open fail, which is retried.
#pragma once

#include <cstdint>
#include <string>

// The record's path; empty when the program directory is unknown. Never
// derived from anything received.
std::string RepairRecordPath();

// Appends "<game number>\n", creating the file when missing. The open is
// tried kRepairOpenAttempts times, kRepairRetryMs apart; after that the
// line is given up. 0 written, -1 given up.
constexpr int kRepairOpenAttempts = 30;
constexpr uint32_t kRepairRetryMs = 100;
int WriteRepairRecord(uint32_t game_number);
