#include "loopback_node_support.h"

#include "net/transmitter.h"

namespace download_test {

CGuid LoopbackId(uint16_t city) {
  CGuid id;
  id.isp = 1;
  id.postcode = 100;
  id.city = city;
  id.publicIp = kLoopback;
  id.privateIp = kLoopback;
  return id;
}

LoopbackNode::LoopbackNode(uint32_t transmitter_task, uint16_t city) {
  SetFeatureType(1);  // never registers
  TransmitterOptions o;
  o.taskId = transmitter_task;
  o.firstTickMs = 600000;
  o.tickPeriodMs = 600000;
  SetTransmitterOptions(o);
  AddPort(0, kPortUdp);
  ok_ = CSysPeer::Initialize() == 0 && StartTransmitter() == 0;
  SetId(LoopbackId(city));
  SetPublicUdpPort(GetPrivateUdpPort());
  // A name server of our own, so no task ever looks up a default name.
  GetDownLoadManager()->AddNameServer(CInetAddr(kLoopback, 9, true));
}

LoopbackNode::~LoopbackNode() { Stop(); }

}  // namespace download_test
