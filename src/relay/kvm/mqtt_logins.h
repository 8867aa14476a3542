// mqtt_logins.h: the JetKVMs' MQTT logins: made once per JetKVM machine, kept in
// mqtt.json so a JetKVM's settings stay valid, and shown to whoever types them into it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "relay/store/home.h"
#include "mqtt/broker.h"
#include "base/netif.h"

namespace vantoric {

class relayStore;

using mqttLogins = std::map<std::string, mqttLogin>;
// n bytes from a cryptographic random source.
using randomFunc = std::function<base::Result<std::string>(size_t n)>;

// A power command for a JetKVM: the topic under its prefix, the payload and the power board
// the JetKVM must have for it.
struct jetCommand {
  std::string topic, payload, board;
};
// The command of a phone's power action ("dc-on", "atx-off-hard", ...); nullptr when none.
const jetCommand* jetCommandOf(const std::string& action);

// Whether m's KVM is a JetKVM, the kind that gets an MQTT login.
bool isJetKVM(const machine& m);

// A fresh login whose user is not among held. rnd defaults to the system's random source.
base::Result<mqttLogin> newMQTTLogin(const mqttLogins& held, const randomFunc& rnd = {});

// The logins the machines need: one per JetKVM machine, kept from current when it has one.
base::Result<mqttLogins> jetKVMLogins(const mqttLogins& current,
                                      const std::vector<machine>& machines,
                                      const randomFunc& rnd = {});

// The logins of mqtt.json; empty when the file does not exist.
base::Result<mqttLogins> loadMQTT(relayStore& st);
base::Error saveMQTT(relayStore& st, const mqttLogins& logins);

// Works out the machines' logins from the broker's, and writes mqtt.json when they changed.
// apply hands them to the broker; undo puts the previous file back. Used at start and by
// set-home.
base::Result<loginsChange> planLogins(relayStore& st, mqttBroker& b,
                                      const std::vector<machine>& machines);

// Where a JetKVM can reach the broker: the relay's LAN addresses without port, overlay VPN
// addresses (100.64.0.0/10) left out; the host name when there are none.
std::vector<std::string> mqttAddresses(const std::vector<ifaceInfo>& ifaces,
                                       const std::string& host);

// A JetKVM of the home and the login the relay made for it; made is false before the relay
// has made one.
struct jetKVMLoginView {
  std::string name;
  bool made = false;
  mqttLogin login;
};
// The home's JetKVMs in the home's order, for `vantoric relay mqtt`.
base::Result<std::vector<jetKVMLoginView>> jetKVMLoginList(relayStore& st);

}  // namespace vantoric
