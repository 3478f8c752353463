/*
 * Completes a job's JSON result with the image's size and digest and, for a job that ran, the
 * device versions and the time taken. It also picks version texts out of the log by their fixed
 * prefixes.
 */
#include "job_evidence.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "flash_job.h"
#include "upgrade/device_family.h"

namespace vx::cli {

std::string WithEvidence(const std::string& json, const FlashSettings& settings, const Job* job) {
    // Parsed without exceptions: a line that is not a JSON object is handed back unchanged, so the
    // result itself is not lost.
    nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return json;
    if (settings.loaded) {
        j["imageSize"] = settings.loaded->Size();
        j["imageSha256"] = settings.loaded->Sha256Hex();
    }
    if (job && job->hasStarted.load()) {
        j["versions"] = job->Versions();
        if (job->endedAt > job->startedAt) {
            // Rounded to thousandths: 12.34567 becomes 12.346. The field is left out unless the
            // end lies after the start.
            j["seconds"] = std::round((job->endedAt - job->startedAt) * 1000.0) / 1000.0;
        }
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool IsVersionText(const std::string& text, std::string& version) {
    for (const char* prefix :
         {family_text::kCradleBios, family_text::kCradleLoader, family_text::kUnitBios, family_text::kUnitLoader}) {
        // rfind from position 0 matches at the very start only, so a prefix further inside a text
        // does not count. Without a match version is left untouched.
        if (text.rfind(prefix, 0) == 0) {
            version = text;
            while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
            return true;
        }
    }
    return false;
}

std::string ShortSha256(const FlashSettings& settings) {
    return settings.loaded ? settings.loaded->Sha256Hex().substr(0, 12) : std::string();
}

}  // namespace vx::cli
