// The member timer's pass over the table.
#include <cstdio>

#include "download/mivoro_download_task.h"
#include "overlay/member_manager.h"
#include "runtime/tee_console.h"

namespace {

constexpr uint32_t kNatAfterSilenceMs = 3000;  // without a pong before asking for a NAT path
constexpr uint32_t kIdentityReqMax = 29;       // more and the partnership is given up

}  // namespace

int CMemberManager::Maintain() {
  bool ask_tracker = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ask_tracker = MaintainLocked(Now());
  }
  // Outside the lock: the task's join asks this manager for its count.
  if (ask_tracker) AskTrackerForPeers();
  return 0;
}

bool CMemberManager::MaintainLocked(uint32_t now) {
  const bool complete = GameComplete();
  if (!complete) {
    if (CPeerMember* member = RandomMember()) {
      SendMemberRequest(member, now);
    } else if (members_.empty()) {
      tee_console_printf("Game:%u : no member.\n", task_ ? task_->GetGameNumber() : 0u);
    }
  }

  const size_t count = members_.size();
  const size_t gossip_index = count ? Random() % count : 0;
  const size_t request_index = count ? Random() % count : 0;
  const uint32_t own_ip = OwnPublicIp();
  size_t answering = 0;
  size_t index = 0;
  for (auto it = members_.begin(); it != members_.end(); ++index) {
    CPeerMember* member = it->second.get();
    if (IsDead(*member, now)) {
      it = DeleteMember(it, now);
      continue;
    }
    // A member behind another NAT that never answered: the tracker can ask
    // it to open its NAT towards us.
    if (!member->HasAnswered() && member->GetPublicIp() != member->GetPrivateIp() &&
        member->GetPublicIp() != own_ip && now - member->last_pong_ > kNatAfterSilenceMs &&
        !member->IsBc()) {
      SendNatRequest(member, now);
    }
    if (member->state_ == WILL_BE) {
      if (member->identity_req_count_ > kIdentityReqMax) {
        member->state_ = INIT_BE;
        member->identity_req_count_ = 0;
      } else {
        SendIdentityRequest(member, now);
      }
    }
    if (!member->IsBc()) {
      SendPing(member, now);
      if (index == gossip_index) SendGossip(member, now);
      if (index == request_index) SendMemberRequest(member, now);
    } else if (member->state_ == NULL_BE) {
      // A server is only probed until it answers once.
      SendPing(member, now);
    }
    if (member->state_ != NULL_BE) ++answering;
    ++it;
  }
  dead_.Expire(now);
  return answering < kWantedMembers && !complete;
}
