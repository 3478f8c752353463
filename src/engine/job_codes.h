// The codes of a job, as the start operations take them and the procedures
// read them back.
#pragma once

enum FirmwareKind : int { kFirmwareApp = 0, kFirmwareLoader = 1 };
enum TargetObject : int { kTargetHhu = 0, kTargetCradle = 1 };
enum JobInterface : int { kInterfaceCom = 0, kInterfaceUsb = 1 };
