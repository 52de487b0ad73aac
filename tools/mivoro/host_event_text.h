// Host events as the host program shows them: the event's name and its
// payload decoded by the layout the public header gives for its code.
#pragma once

#include <cstdint>
#include <string>

namespace mivoro_cli {

// "CMD_SYNC_TO_OK" and the like; "UNKNOWN_EVENT" for a code the library
// does not raise.
const char* HostEventName(int command);

// The payload in words ("game 17, code 0x0000", "game 17, 2.0 MiB of
// 6.0 MiB"); a payload shorter than its layout is shown as its bytes.
std::string DescribeHostEvent(int command, const unsigned char* data, int length);

// Big-endian numbers of a payload, 0 when the payload is too short.
uint16_t PayloadBe16(const unsigned char* data, int length, size_t at);
uint32_t PayloadBe32(const unsigned char* data, int length, size_t at);
uint64_t PayloadBe64(const unsigned char* data, int length, size_t at);

// What a target's result code means: the code field of a failed sync, the
// param0 of a delete error.
std::string SyncErrorText(uint16_t code);
std::string DeleteErrorText(uint32_t code);
// The reason value of CMD_GAME_SYNC_SEND_ERR and CMD_GAME_DEPLOY_SEND_ERR,
// and the result of P2PDeleteNodeGame.
std::string OrderSendErrorText(int32_t reason);

// "GAME_ID" text: 40 hexadecimal digits into 20 bytes. False when it is not.
bool ParseGameIdText(const std::string& text, unsigned char out[20]);

}  // namespace mivoro_cli
