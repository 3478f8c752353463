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

namespace vx {

// What an owner that wants more than percentages also implements beside
// CZRUpgradeCallback: the blocks of the transfer as they are acknowledged.
class ITransferObserver {
public:
    virtual ~ITransferObserver() = default;
    // `done` of `total` 256-byte blocks have been acknowledged; called just
    // before the matching OnUpgradeProgress, on the same thread.
    virtual void OnBlocksDone(int done, int total) = 0;
};

}  // namespace vx
