// The member table on the console (the debug shell's "m" command).
#include <cstdio>

#include "overlay/member_manager.h"
#include "runtime/tee_console.h"

// Holds the lock for the whole print, so neither the table nor the dead list changes mid-dump.
// Now() is read once, so every age in the dump is measured from the same tick.
void CMemberManager::Dump() const {
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t now = Now();
  tee_console_printf("|    GuidIp     |T_Port|U_Port|    privat     |T_Port|U_Port|LastSeqNo|    RTT   "
              "|ConnState|FirstSlot|LeftPartnerP|\n");
  for (const auto& [id, member] : members_) {
    // The FirstSlot column prints the literal 0u. The full identity string follows the last
    // column.
    tee_console_printf("|%15s|T%5u-U%5u|%15s|T%5u-U%5u|%9u|%10u|%9s|%9u|%12u|%s\n",
                CInetAddr::FormatIp(member->GetPublicIp()).c_str(), member->GetPublicTcpPort(),
                member->GetPublicUdpPort(), CInetAddr::FormatIp(member->GetPrivateIp()).c_str(),
                member->GetPrivateTcpPort(), member->GetPrivateUdpPort(), member->PingSeq(),
                static_cast<unsigned>(member->Rtt()), MemberStateName(member->State()), 0u,
                member->PartnerPlacesLeft(), id.ToString().c_str());
  }
  // The summary line shows first_slot_ and the node's own passive places left.
  tee_console_printf("Total Member:%u My first slot %d, my partner p left %d.\n",
              static_cast<unsigned>(members_.size()), static_cast<int>(first_slot_),
              static_cast<int>(partner_places_left_));
  tee_console_printf("\n|    PUB Ip      |   privat     |Dead Time| Wait Time\n");
  for (const auto& [id, entry] : dead_.Entries()) {
    // Both times are truncated to whole seconds: an entry added 61500 ms ago shows 61, and a
    // 1800000 ms bar shows 1800.
    tee_console_printf("|%15s|%15s|%uSconds|%uSconds\n", CInetAddr::FormatIp(id.publicIp).c_str(),
                CInetAddr::FormatIp(id.privateIp).c_str(), (now - entry.added) / 1000,
                entry.timeout_ms / 1000);
  }
}
