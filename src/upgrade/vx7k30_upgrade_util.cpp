#include "upgrade/vx7k30_upgrade_util.h"

#include <algorithm>

#include "engine/text_compare.h"

CVX7K30UpgradeUtil::CVX7K30UpgradeUtil(vx::IPlatform* platform)
    : CZRUpgradeUtil(platform),
      m_comPort(&m_platform),
      m_usbPort(&m_platform),
      m_hArrivalEvent(m_platform.CreateEvent(true, false)) {
    m_comPort.SetPortName("COM1");
    m_comPort.SetBaudRate(9600);
    m_usbPort.SetPortName("");
    m_usbPort.SetBaudRate(115200);
    // HID reports go to a HID interface and nowhere else.
    m_usbPort.SetHidOnly(true);
    GetMsgDispatcher()->AddHandler(this);
}

CVX7K30UpgradeUtil::~CVX7K30UpgradeUtil() {
    // Nothing of a job reaches the owner from here on.
    m_pCallback.store(nullptr);
    RequestStop();
    GetMsgDispatcher()->RemoveHandler(this);
    // Closing the ports releases a worker that waits on the device; the
    // worker then sees the stop request and returns before the members go.
    m_usbPort.Close();
    m_comPort.Close();
    StopWorker();
}

void CVX7K30UpgradeUtil::CancelJob() {
    m_pCallback.store(nullptr);
    RequestStop();
    m_usbPort.Close();
    m_comPort.Close();
}

int CVX7K30UpgradeUtil::StartComUpgrade(std::string path, int kind, int object, std::string portName, int baudRate,
                                        CZRUpgradeCallback* callback) {
    if (IsBusy()) {
        if (callback) callback->OnUpgradeMessage(GetUpdatingText());
        return 0;
    }
    m_nProcedure.store(kind);
    m_pCallback.store(callback);
    m_nInterface.store(0);
    m_nObject.store(object);
    m_usbPort.SetBaudRate(baudRate);
    m_jobWords = m_words;
    NoteFailure({});

    if (!m_file.Open(path)) {
        Log(kind == 0 ? GetCantOpenAppFileText() : GetCantOpenLoaderFileText());
        return 0;
    }
    if (!m_comPort.OpenSerial(portName, 9600)) {
        Log(GetCantOpenPortText());
        m_comPort.Close();
        m_file.Close();
        return 0;
    }
    if (!StartWorker()) {
        Log(GetUpdatingAbortText());
        m_file.Close();
        m_comPort.Close();
        return 0;
    }
    return 1;
}

void CVX7K30UpgradeUtil::NoteFailure(std::string step) {
    std::lock_guard<std::mutex> lock(m_failureLock);
    m_strFailureStep = std::move(step);
}

std::string CVX7K30UpgradeUtil::GetFailureStep() const {
    std::lock_guard<std::mutex> lock(m_failureLock);
    return m_strFailureStep;
}

int CVX7K30UpgradeUtil::DispatchUpgrade() {
    const int object = m_nObject.load();
    const int iface = m_nInterface.load();
    if (object == 0 && iface == 0) return UpgradeHhuOverCom();
    if (object == 0 && iface == 1) return UpgradeHhuOverUsb();
    if (object == 1 && iface == 0) return UpgradeCradleOverCom();
    if (object == 1 && iface == 1) return UpgradeCradleOverUsb();
    return 0;
}

int CVX7K30UpgradeUtil::FinishUpgrade(int result) {
    if (result == 1) NoteFailure({});
    Log(result == 1 ? GetUpdateSuccessText() : GetUpdatingAbortText());
    m_file.Close();
    {
        // From here on a device message leaves the ports alone, and one
        // that was being handled has finished: nothing reopens them.
        std::lock_guard<std::mutex> lock(m_jobLock);
        m_bRunning.store(0);
    }
    m_comPort.Close();
    m_usbPort.Close();
    m_bShortReports.store(0);
    return result;
}

std::string CVX7K30UpgradeUtil::InterfaceClassText(const std::string& path) {
    return vx::InterfaceClassText(path);
}

void CVX7K30UpgradeUtil::HandleMsg(MsgData msg) {
    std::lock_guard<std::mutex> lock(m_jobLock);
    if (m_bRunning.load() == 0) return;
    if (msg.nType == MSG_DEVICE_ARRIVED) {
        if (m_platform.IsHidInterfacePath(msg.strText)) m_hArrivalEvent->Set();
        // Reopened by the path it had: the same device, whatever letter case
        // the notification spells it in (file systems may tell them apart).
        const std::string last = m_usbPort.GetPath();
        if (vx::EqualNoCase(last, msg.strText)) m_usbPort.OpenDevice(last);
    } else if (msg.nType == MSG_DEVICE_REMOVED) {
        if (vx::EqualNoCase(m_usbPort.GetPath(), msg.strText)) m_usbPort.Close();
    }
}

void CVX7K30UpgradeUtil::Progress(int percent) {
    if (CZRUpgradeCallback* cb = m_pCallback.load()) cb->OnUpgradeProgress(percent);
}

void CVX7K30UpgradeUtil::BlockProgress(int done, int total) {
    CZRUpgradeCallback* cb = m_pCallback.load();
    if (!cb) return;
    if (auto* observer = dynamic_cast<vx::ITransferObserver*>(cb)) observer->OnBlocksDone(done, total);
    cb->OnUpgradeProgress(static_cast<int>(100LL * done / total));
}
