// Simulated cradles in real time for the station's benchmark and its
// demonstration: a cradle is there while the bus lists its interface.
#pragma once

#include <string>

#include "sim/forwarding_platform.h"

class ListedCradles final : public vx::sim::ForwardingPlatform {
public:
    using ForwardingPlatform::ForwardingPlatform;
    bool DevicePresent(const std::string& path) override {
        for (const auto& entry : EnumerateHidInterfaces()) {
            if (entry.path == path) return true;
        }
        return ForwardingPlatform::DevicePresent(path);
    }
};
