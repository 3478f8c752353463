// The owner's side of an upgrade job: log texts, progress and the result.
#pragma once

#include <string>

class CZRUpgradeCallback {
public:
    virtual ~CZRUpgradeCallback() = default;
    // Appends `text` to the log unchanged; texts carry their own "\r\n".
    virtual void OnUpgradeMessage(std::string text) { (void)text; }
    // Share of the image transferred so far, 0 to 100.
    virtual void OnUpgradeProgress(int percent) { (void)percent; }
    // The job has ended: 1 is success, every other value failure.
    virtual void OnUpgradeComplete(int result) { (void)result; }
};
