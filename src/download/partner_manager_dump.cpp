// The partners on the console (the debug shell's "p" command).
#include <cstdio>

#include "download/partner_manager.h"
#include "runtime/tee_console.h"

namespace {

uint32_t KB(uint64_t bytes) { return static_cast<uint32_t>(bytes / 1024); }

// Prints one header line for the partner, then one line for each block that has scheduled ranges:
// its half-open packet ranges, then the scan position and the request and receive counters, each
// only when a record exists for that block.
void DumpSlots(const CPeerPartner& partner) {
  const CPartnerSlotRecords& records = partner.SlotRecords();
  tee_console_printf("  %s:%u slots:%u current:%u\n", partner.GetAddress().IpText().c_str(),
              partner.GetAddress().GetPort(), static_cast<unsigned>(records.SlotCount()),
              records.GetCurrentSlot());
  for (const auto& [block, ranges] : records.ScheduleRanges()) {
    tee_console_printf("    Slot:%u", block);
    for (const PacketRange& range : ranges) tee_console_printf(" [%u-%u)", range.begin, range.end);
    CPartnerSlotRecords::ScanRecord scan;
    if (records.GetScanRecord(block, &scan)) tee_console_printf(" scan:%u", scan.position);
    CPartnerSlotRecords::SlotTransfer transfer;
    if (records.GetTransfer(block, &transfer)) {
      tee_console_printf(" req:%uKB recv:%uKB", transfer.requestedKB, transfer.receivedKB);
    }
    tee_console_printf("\n");
  }
}

}  // namespace

// lock_ is held for the whole dump, so the partner table, the slot lines and the transfer totals
// are all read under the same lock.
void CPartnerManager::Dump() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Read once so that every row's idle seconds are measured against the same tick; the unsigned
  // subtraction stays correct if the tick wrapped between the last activity and now.
  const uint32_t now = Now();
  tee_console_printf(" All Partner :%u Active Partner :%d\n", static_cast<unsigned>(partners_.size()),
              static_cast<int>(active_count_.load()));
  // Role:closeness-state|public|address|port|state|requested|last ratio|
  // received|idle s|smoothed request bytes|smoothed requests|last requested|
  // last received|capacity|receive ratio|total ratio|slots|alive|slot time-out
  tee_console_printf("R:Lv-S|    Public     |    Address    | Port|         State|  Requested|LastRt|"
              "RecvKB  |IdleSec |SmoothReqByte|SmReq|LastReq |LastRecv|  Capacity  |RecvRt|"
              "TotRt |Slots |Alive |TimeOut\n");
  for (const auto& [id, p] : partners_) {
    // Received over requested for the last period: 512 received of 1024 requested prints 0.5000. A
    // zero request prints 0 rather than dividing by zero.
    const float last_ratio =
        p->LastRequested() != 0
            ? static_cast<float>(static_cast<double>(p->LastReceived()) / p->LastRequested())
            : 0.0f;
    // The numeric state follows the closeness level, and its name appears again in the State
    // column; the role is "S" for a server and "P" for any other partner.
    tee_console_printf("%s:%2d-%1d|%15s|%15s|%5u|%14s|%9uKB|%1.4f|%8u|%8u|%13u|%5u|%6uKB|%6uKB|%10uKB "
                "|%1.4f|%1.4f|%06u|%s|%d\n",
                p->IsServer() ? "S" : "P", p->ClosenessLevel(), p->GetState(),
                CInetAddr::FormatIp(p->GetPublicIp()).c_str(), p->GetAddress().IpText().c_str(),
                p->GetAddress().GetPort(), PartnerStateName(p->GetState()), KB(p->TotalRequested()),
                static_cast<double>(last_ratio), KB(p->TotalReceived()),
                (now - p->LastActivity()) / 1000, p->SmoothedRequestBytes(), p->SmoothedRequests(),
                KB(p->LastRequested()), KB(p->LastReceived()), KB(p->Capacity()),
                static_cast<double>(p->ReceiveRatio()), static_cast<double>(p->TotalRatio()),
                static_cast<unsigned>(p->SlotCount()), p->IsDead() ? " Dead |" : "Active|",
                static_cast<int>(p->SlotTimeout()));
  }
  // Slot details come after the whole table, so the table rows stay together under their header.
  for (const auto& [id, p] : partners_) DumpSlots(*p);
  // 64-bit sums, so many 32-bit per-address counters can be added without overflowing; they are
  // printed with %llu to match.
  uint64_t requested = 0, received = 0;
  for (const auto& [address, transfer] : transfers_) {
    tee_console_printf("%21s Requested:%10uKB Received:%10uKB\n", address.ToString().c_str(),
                transfer.requestedKB, transfer.receivedKB);
    requested += transfer.requestedKB;
    received += transfer.receivedKB;
  }
  tee_console_printf("Total Requested:%lluKB Received:%lluKB\n",
              static_cast<unsigned long long>(requested), static_cast<unsigned long long>(received));
}
