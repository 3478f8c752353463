// What a job's result proves: which bytes went where. Every result line of
// a write job carries the image's size and SHA-256; a job that ran adds the
// version texts the devices sent and how long it took.
#pragma once

#include <string>
#include <vector>

#include "flash_jobs.h"

namespace vx::cli {

class Job;

// The result line `json` (one JSON object and a line feed) with the
// evidence added; `job` null for a device whose job never ran.
std::string WithEvidence(const std::string& json, const FlashSettings& settings, const Job* job);

// Whether `text` (a log text of the upgrader) is a version text a device
// sent ("Cradle BIOS Version: ...\r\n"): the text without its line end.
bool IsVersionText(const std::string& text, std::string& version);

// The first 12 hex digits of the image's SHA-256, for the closing line;
// "" when the image was not read whole.
std::string ShortSha256(const FlashSettings& settings);

}  // namespace vx::cli
