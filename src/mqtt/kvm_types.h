// kvm_types.h: the KVM readings that the KVM reader, the MQTT broker and the state
// message share.
#pragma once

#include <optional>

namespace vantoric {

// ATX LEDs of a KVM's power board.
struct kvmATX {
  bool enabled = false;       // the ATX board is enabled
  std::optional<bool> power;  // the power LED is lit; none when unknown
  std::optional<bool> hdd;    // the disk LED is lit; none when unknown
};

// DC power of a JetKVM's DC board.
struct kvmDC {
  bool on = false;
  double volts = 0;
  double amps = 0;
  double watts = 0;
};

}  // namespace vantoric
