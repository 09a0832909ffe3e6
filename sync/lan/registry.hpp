#pragma once
// The paired devices and the record of files received from them, as the LAN server and the
// commands use them. The library keeps them (core/library/devices.hpp, whose functions are named
// here as well); what is this layer's own is the devices' form for the page.
#include "base/json/json.hpp"
#include "core/library/devices.hpp"

namespace quorvel::sync::lan {

using core::block_device;
using core::forget_received;
using core::is_device_blocked;
using core::list_paired_devices;
using core::PairedDevice;
using core::record_received;
using core::touch_device;
using core::upsert_paired_device;

// The row as an object with the field names of PairedDevice, for the page.
json::Value paired_device_json(const PairedDevice& d);

}  // namespace quorvel::sync::lan
