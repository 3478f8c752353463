// The two USB procedures: the exchange loop, led by the device's reply codes,
// for the handheld unit (relayed by the cradle) and for the cradle itself.
//
// The device leads, within bounds: a command it asks for again goes out
// again, a few times at most (UsbExchange::kMaxSends); every step has the
// reply time-out in all; version texts are shown a few per step.
#include <cstring>

#include "upgrade/usb/usb_exchange.h"

namespace {

int BlockCount(int size) {
    return static_cast<int>((static_cast<int64_t>(size) + 255) / 256);
}

}  // namespace

int CVX7K30UpgradeUtil::UpgradeHhuOverUsb() {
    const bool loader = m_nProcedure.load() == kFirmwareLoader;
    UsbExchange x;
    x.imageSize = m_file.GetSize();
    x.blocks = BlockCount(x.imageSize);
    m_bRunning.store(1);
    auto command = [this](uint8_t cmd) { return m_bShortReports.load() ? WriteCommand34(cmd) : WriteCommand65(cmd); };
    auto length = [this](uint32_t n) { return m_bShortReports.load() ? WriteLength34(n) : WriteLength65(n); };
    // A reply that moves the exchange on: its replies have all been read.
    auto go = [&x](int state) {
        x.state = state;
        x.awaiting = false;
    };

    for (;;) {
        switch (x.state) {
            case 0:
                if (!ProbeReportSize('1', x)) return FinishUpgrade(0);
                x.awaiting = true;
                break;
            case 2:
                if (!MaySend(x, "begin command")) return FinishUpgrade(0);
                DropQueuedReports();
                if (!command(loader ? 'E' : 'B')) return FinishUpgrade(0);
                BeginStep(x);
                x.awaiting = true;
                break;
            case 3:
                if (!MaySend(x, "length")) return FinishUpgrade(0);
                DropQueuedReports();
                if (!length(static_cast<uint32_t>(x.blocks) * 256u)) return FinishUpgrade(0);
                BeginStep(x);
                Log(GetUpdatingText());
                x.awaiting = true;
                break;
            case 4:
                // Only 65-byte reports end with the device's own verdict.
                if (!SendData(x, m_bShortReports.load() == 0)) return FinishUpgrade(0);
                break;
            case 5:
                return FinishUpgrade(1);
            case 6:
                return FinishUpgrade(0);
            default:
                break;
        }
        while (x.awaiting) {
            if (x.firstReply) {
                x.firstReply = false;
            } else if (!NextReply(x)) {
                return FinishUpgrade(0);
            }
            switch (x.reply[1]) {
                case '0':
                    LogStepVersion(x, "Cradle Loader Version: ");
                    break;
                case 'P':
                    LogStepVersion(x, loader ? "HHU BIOS Version: " : "HHU Loader Version: ");
                    break;
                case '2':
                    go(2);
                    break;
                case '6':
                    go(3);
                    break;
                case '5':
                    go(4);
                    break;
                case '8':
                    Log(GetWrongLoaderFileText());
                    go(6);
                    break;
                default:
                    break;  // not ours: the next reply decides
            }
        }
        if (m_bRunning.load() != 1 || StopRequested()) return FinishUpgrade(0);
    }
}

int CVX7K30UpgradeUtil::UpgradeCradleOverUsb() {
    const bool loader = m_nProcedure.load() == kFirmwareLoader;
    UsbExchange x;
    x.imageSize = m_file.GetSize();
    x.blocks = BlockCount(x.imageSize);
    m_bRunning.store(1);
    auto command = [this](uint8_t cmd) { return m_bShortReports.load() ? WriteCommand34(cmd) : WriteCommand65(cmd); };
    auto length = [this](uint32_t n) { return m_bShortReports.load() ? WriteLength34(n) : WriteLength65(n); };
    // A reply that moves the exchange on: its replies have all been read.
    auto go = [&x](int state) {
        x.state = state;
        x.awaiting = false;
    };
    // The cradle restarts and is awaited anew; its replies then begin a step.
    auto awaitReturn = [this, &x] {
        if (!MayAwaitReturn(x) || !WaitForReturn()) return false;
        BeginStep(x);
        return true;
    };

    for (;;) {
        switch (x.state) {
            case 0:
                if (!ProbeReportSize(loader ? '0' : '1', x)) return FinishUpgrade(0);
                x.awaiting = true;
                break;
            case 1:
                if (!loader) break;
                if (!MaySend(x, "command \"1\"")) return FinishUpgrade(0);
                DropQueuedReports();
                if (!command('1')) return FinishUpgrade(0);
                BeginStep(x);
                x.awaiting = true;
                break;
            case 2:
                if (!MaySend(x, "begin command")) return FinishUpgrade(0);
                DropQueuedReports();
                if (!command(loader ? 'A' : '8')) return FinishUpgrade(0);
                BeginStep(x);
                // The boot loader restarts the cradle into itself.
                if (loader && !awaitReturn()) return FinishUpgrade(0);
                x.awaiting = true;
                break;
            case 3:
                if (!MaySend(x, "length")) return FinishUpgrade(0);
                DropQueuedReports();
                if (!length(static_cast<uint32_t>(x.blocks) * 256u)) return FinishUpgrade(0);
                BeginStep(x);
                Log(GetUpdatingText());
                x.awaiting = true;
                break;
            case 4:
                if (!SendData(x, false)) return FinishUpgrade(0);
                break;
            case 5:
                return FinishUpgrade(1);
            case 6:
                return FinishUpgrade(0);
            default:
                break;
        }
        while (x.awaiting) {
            if (x.firstReply) {
                x.firstReply = false;
            } else if (!NextReply(x)) {
                return FinishUpgrade(0);
            }
            switch (x.reply[1]) {
                case '0':
                    if (loader) {
                        LogStepVersion(x, "Cradle BIOS Version: ");
                        go(1);
                    } else {
                        LogStepVersion(x, "Cradle Loader Version: ");
                        // The application hands over to the boot loader.
                        if (!awaitReturn()) return FinishUpgrade(0);
                    }
                    break;
                case '2':
                    go(2);
                    break;
                case '6':
                    go(3);
                    break;
                case '5':
                    go(4);
                    break;
                case '8':
                    Log(GetWrongLoaderFileText());
                    go(6);
                    break;
                default:
                    break;  // not ours: the next reply decides
            }
        }
        if (m_bRunning.load() != 1 || StopRequested()) return FinishUpgrade(0);
    }
}
