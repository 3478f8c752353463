// The upgrader: writes a boot loader or application image into the handheld
// unit or the cradle, through the cradle's COM port or its USB interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/zr_upgrade_util.h"
#include "transport/comm_port.h"
#include "transport/msg_dispatcher.h"
#include "upgrade/com/handshake_words.h"
#include "upgrade/com/serial_link.h"
#include "upgrade/device_family.h"
#include "upgrade/job_control.h"
#include "upgrade/job_request.h"
#include "upgrade/job_step.h"
#include "upgrade/usb/hid_link.h"

// Member names: the design's members keep their design names with a type
// prefix (m_bRunning, m_nObject, m_comPort); every other member is
// m_camelCase without one (m_job, m_serialLink, m_failureLock).
class CVX7K30UpgradeUtil : public CZRUpgradeUtil, public CMsgHandler, private vx::IJobControl {
public:
    // Default bound on a wait for a reply byte over a serial line.
    static constexpr uint32_t kDefaultReplyTimeoutMs = vx::kVx7k30.waits.comReply;
    // Default bound on one step of the USB exchange: longer than anything the
    // devices take on their own (the handheld unit writes and checks an
    // image for up to 45 s, and with 34-byte reports the answer to the last
    // data report may come only then).
    static constexpr uint32_t kDefaultUsbReplyTimeoutMs = vx::kVx7k30.waits.usbStep;

    explicit CVX7K30UpgradeUtil(vx::IPlatform* platform = nullptr);
    ~CVX7K30UpgradeUtil() override;

    // Starts the job `request` asks for, in this order: refuse while a job
    // runs; keep a copy of the request (with the upgrader's settings where
    // it leaves them open); open the image, when the job writes one; open
    // the device (as its link opens one); start the worker. 1 when the
    // worker was started; 0 (with one log text) when the job was refused or
    // could not start. The same request may be started again after its job
    // has ended.
    int StartJob(const vx::JobRequest& request, CZRUpgradeCallback* callback);
    // Starts a job over a COM port. Results as StartJob.
    int StartComUpgrade(std::string path, int kind, int object, std::string portName, int baudRate,
                        CZRUpgradeCallback* callback);
    // Starts a job over the cradle's USB interface; an empty `devicePath`
    // looks for the cradle first. Results as StartJob.
    int StartUsbUpgrade(std::string path, int kind, int object, CZRUpgradeCallback* callback, std::string devicePath);
    // The request of the running job, or of the last one (with the settings
    // it ran with). Read it only while no job runs.
    const vx::JobRequest& GetJobRequest() const { return m_job; }

    // Stops a running job without waiting for its worker: its waits end at
    // once, and it reports nothing more through the callback (a call under
    // way when this is made still finishes). The destructor then only has
    // to collect the worker.
    void CancelJob();

    int UpgradeApp() override { return DispatchUpgrade(); }
    int UpgradeLoader() override { return DispatchUpgrade(); }
    int DispatchUpgrade();
    int FinishUpgrade(int result);
    void HandleMsg(MsgData msg) override;

    // Settings that hold from the next start on.
    void SetHandshakeWords(const vx::HandshakeWords& words) { m_words = words; }
    const vx::HandshakeWords& GetHandshakeWords() const { return m_words; }
    // Longest wait for a reply before the job ends with a time-out, over
    // both interfaces (a USB step and its report writes included); without
    // it each interface keeps its own default.
    void SetReplyTimeoutMs(uint32_t ms) {
        m_replyTimeoutMs = ms;
        m_usbReplyTimeoutMs = ms;
    }
    uint32_t GetReplyTimeoutMs() const { return m_replyTimeoutMs.load(); }
    uint32_t GetUsbReplyTimeoutMs() const { return m_usbReplyTimeoutMs.load(); }

    // A procedure of the dispatch table: a target over a link, and whether
    // its jobs write an image (a job that does not is started without one).
    struct JobRow {
        int target;
        vx::LinkKind link;
        int (CVX7K30UpgradeUtil::*run)();
        bool needsImage;
        // The row of an identify job (JobRequest::identify).
        bool identify = false;
    };

    // State, for the owner and for tests.
    CCommPort& ComPort() { return m_comPort; }
    CCommPort& UsbPort() { return m_usbPort; }
    // The port a job over `link` runs on.
    CCommPort& PortOf(vx::LinkKind link) { return link == vx::LinkKind::Usb ? m_usbPort : m_comPort; }
    vx::IEvent& ArrivalEvent() { return *m_hArrivalEvent; }
    int GetShortReports() const { return m_bShortReports.load(); }
    int IsRunning() const { return m_bRunning.load(); }
    int IsFileOpen() const { return m_file.IsOpen() ? 1 : 0; }
    // The step that made the last job (or its start) fail, in words ("the
    // cradle did not answer the job command"); empty when it succeeded or
    // none has run.
    std::string GetFailureStep() const;
    // The same step as a code; JobStep::None when the words are empty.
    vx::JobStep GetFailureCode() const;
    // Whether the device itself confirmed that it holds the image the last
    // job wrote (the handheld unit's verdict after a job that has one).
    // False for a job that ended after the device's last acknowledgement:
    // such a device took every block, but says nothing of the whole.
    bool GetImageConfirmed() const { return m_imageConfirmed.load(); }
    // Why the image could not be opened, when that made the last start fail
    // (failure code ImageNotOpened). Read it only while no job runs.
    vx::ImageOpenFailure GetImageOpenFailure() const { return m_file.GetLastOpenFailure(); }
    // The version text the cradle sent to the last identify job, escaped
    // (its zero padding left out); empty when none came.
    std::string GetIdentifiedVersion() const {
        std::lock_guard<std::mutex> lock(m_failureLock);
        return m_identified;
    }

protected:
    // The procedures, one row per target and link.
    static const JobRow kJobRows[6];
    // The row of a job for `target` over `link` (an identify job's when
    // `identify`); null when there is none.
    virtual const JobRow* FindJobRow(int target, vx::LinkKind link, bool identify) const;

    // Makes `attempt` (given the time left) until it succeeds; false when
    // the job is being stopped or `limitMs` from `startMs` have passed, the
    // time-out logged. The replies over both interfaces are awaited so.
    bool RetryWithin(uint32_t startMs, uint32_t limitMs, const std::function<bool(uint32_t leftMs)>& attempt);

    // The serial dialogue over the COM link (upgrade/com/). The next byte
    // from the device; -1 when none came within the reply time-out (logged)
    // or the job is being stopped.
    int ReadByte();
    // 1 when the device took the size ("7"); 0 with the step noted: what it
    // answered instead, or that nothing came.
    int AnnounceImageSize(uint32_t size);
    enum class BlockResult : int { Acknowledged = 1, Rejected = 0, Unanswered = -1 };
    // Acknowledged; Rejected: a frame rejected as often as frames are sent;
    // Unanswered: no reply.
    BlockResult SendBlock(uint8_t* block);
    // One attempt: writes a frame and returns the reply byte, or -1.
    int SendFrame(const uint8_t* frame, int count);

    // Line speed and handshake.
    enum class SpeedResult : int {
        Switched = 1,
        WrongEcho = 0,
        NoEcho = -1,   // or the job is being stopped
        Refused = -2,  // the port cannot run at the speed (the step noted, with the port and the speed)
    };
    SpeedResult SwitchBaudRate(int rate, bool confirm);
    // 1 when the device accepted all three words; 0 with one log text and
    // the step noted: `refused` when it said no ("2"), else what it sent
    // instead, or that nothing came.
    int Handshake(const std::array<uint32_t, 3>& words, vx::JobStep refused);
    static uint8_t BaudCode(int rate);

    // The procedures; each ends with FinishUpgrade and returns its result.
    int UpgradeHhuOverCom();
    int UpgradeCradleOverCom();
    int UpgradeHhuOverUsb();
    int UpgradeCradleOverUsb();
    // Identify jobs: the cradle's BIOS version, asked for as a boot loader
    // job asks for it and nothing sent after it.
    int IdentifyCradleOverCom();
    int IdentifyCradleOverUsb();
    // Ends an identify job: `text` (the version, escaped) kept and logged
    // with its prefix; an empty one fails the job (no reply).
    int FinishIdentify(const std::string& text);

    // Entry command and the first line-speed switch; 1 when the device
    // answered and the line runs at the target speed, else 0 with the step
    // noted.
    int EnterUpgradeMode(int targetBaud);
    // The start of both COM procedures: entry command, line-speed switch,
    // then the job command `job`, which the cradle echoes. 1 when all went
    // through, else 0 with the step noted.
    int EnterJob(uint8_t job, int targetBaud);
    // Announces the transfer size, then reads the image block by block and
    // sends it; 1 when all went through. `block` is the 258-byte buffer.
    int TransferImage(uint8_t* block);
    // Reads up to 50 bytes of unframed version text, appends them and the
    // line end to `text` and logs it.
    void LogVersionText(std::string& text);
    // Reads a version reply within `windowMs`: a report ("P", length, text)
    // is complete when its length says so and nothing after it is read; any
    // other first byte starts unframed text, read up to `unframedMax` bytes
    // in all. Returns the bytes that came (empty when none).
    std::string ReadVersionReply(uint32_t windowMs, int unframedMax);
    // After a version report of which `have` bytes came: reads on as one
    // read of `readSize` bytes would, with the window that began at
    // `windowStart`. The padding that fills the read ends it at once (what
    // runs past it is dropped as DropRestOfText does); a shorter reply
    // keeps the whole window. False when the job is being stopped.
    bool FinishVersionRead(size_t have, size_t readSize, uint32_t windowStart, uint32_t windowMs);
    // After a text that filled its read: drops the rest of it as it comes,
    // until the line has been quiet for a moment or the read's window (from
    // `windowStart`, `windowMs` long) is over, so that none of it is taken
    // for the answer to the next command.
    void DropRestOfText(uint32_t windowStart, uint32_t windowMs);
    // Waits for the handheld unit's "U" after its version report, of which
    // `reportBytes` came. 1 ready; 0 failure, with the step noted.
    int AwaitUnitReady(size_t reportBytes);
    // Unframed version text as shown: the zero bytes that pad it to the
    // read's size are left out, the rest is escaped.
    static std::string PlainVersionText(const uint8_t* data, size_t count);
    // Records which step ended the job, for the owner (last one wins), with
    // the numbers its words carry.
    void NoteFailure(vx::JobStep step, int first = 0, int second = 0);
    void NoteFailure(vx::FailedStep failed);
    // How the USB report size was chosen, when that was not plain (a reply
    // of the wrong form, or a late one): added to the cause of a failure
    // later in the job. `format` takes one number.
    void NoteProbe(const char* format, int value);
    // Ends the job as failed at `step`: NoteFailure, then FinishUpgrade(0).
    int FailJob(vx::JobStep step, int first = 0, int second = 0);
    void Progress(int percent);
    // Block `done` of `total` is through: the progress in percent, and the
    // block count to an owner that observes transfers.
    void BlockProgress(int done, int total);
    int AckByte() const {
        return m_nObject.load() == kTargetCradle ? vx::kVx7k30.com.cradleAck : vx::kVx7k30.com.unitAck;
    }

    // The USB path (upgrade/usb/): HID output reports of 34 or 65 bytes,
    // input reports of 33, report ID 0x00 first.
    static constexpr int kInputReportSize = vx::kVx7k30.sizes.inputReport;
    static constexpr int kProbeTimeoutMs = static_cast<int>(vx::kVx7k30.waits.probe);
    static constexpr int kFinalCodeTimeoutMs = static_cast<int>(vx::kVx7k30.waits.verdict);
    static constexpr int kReturnTimeoutMs = static_cast<int>(vx::kVx7k30.waits.cradleReturn);
    // One input report within the probe's time; `count` (if given)
    // receives how many bytes came.
    bool ReadReply(uint8_t* buffer, int* count = nullptr);
    // The reply code of the next valid input report; -1 when none came
    // before the reply time-out, counted from `stepStartMs`, ran out
    // (logged), or the job is being stopped.
    int WaitReply(uint8_t* buffer, uint32_t stepStartMs);
    void DelayOneMillisecond() { m_hidLink.DelayOneMillisecond(); }
    // Waits for a HID arrival announced from now on; false after 5000 ms
    // or when stopped.
    bool WaitForReturn();
    struct UsbExchange;
    enum class UsbState : int;
    // The exchange loop both USB procedures run, led by the device's
    // replies, with the commands, restarts and texts of `job`.
    int RunUsbExchange(const vx::UsbJob& job);
    // What the exchange does in its current state: write the state's
    // report, or end. 1 when it goes on to read the replies; 0 when the job
    // has failed (the step noted); the job's result in `result` when it ends.
    bool SendForState(UsbExchange& x, const vx::UsbJob& job, int& result);
    // Acts on the reply in x.reply; false when the job has failed (the step
    // noted).
    bool TakeReply(UsbExchange& x, const vx::UsbJob& job);
    // A reply that moves the exchange on to `state`: its replies have all
    // been read.
    static void GoTo(UsbExchange& x, UsbState state);
    // The report of `state` went out: a new step.
    void Wrote(UsbExchange& x, UsbState state);
    // A reply that asks for `state` (CommandOne to Data): taken when it goes
    // forward, or back to a command that may safely go out again; read past
    // when it asks for what must not be sent (yet, or again); the end of the
    // job when the device started its reception over.
    void Ask(UsbExchange& x, UsbState state);
    // The cradle restarts and is awaited anew; its replies then begin a
    // step. False with the step noted.
    bool AwaitCradleReturn(UsbExchange& x);
    // A command or length report in the size the cradle takes; false with
    // `notSent` noted.
    bool SendCommand(uint8_t cmd, vx::JobStep notSent);
    bool SendLength(uint32_t count);
    // Throws away the input reports that have come and not been read: a
    // reply already there before a report is written is no answer to it.
    void DropQueuedReports() { m_hidLink.DropQueued(); }
    // A step of the exchange begins: a report was written, or the device is
    // awaited anew (back after a restart). Its replies get the reply
    // time-out from now on, in all.
    void BeginStep(UsbExchange& x);
    // The next reply of the current step into the reply buffer; false when
    // the step's time ran out (logged) or the job is being stopped.
    bool NextReply(UsbExchange& x);
    // Counts one more sending of the current state's command; false, with
    // the time-out logged and `repeated` as the failure step, when the
    // device has asked for it too often.
    bool MaySend(UsbExchange& x, vx::JobStep repeated);
    // Counts one more restart awaited; false (logged as MaySend) when the
    // device restarts too often.
    bool MayAwaitReturn(UsbExchange& x);
    // Logs a version reply, unless the step has logged enough of them.
    void LogStepVersion(UsbExchange& x, const char* prefix);
    // The report-size probe with command `cmd`; 0 when the job must fail
    // (the step noted).
    int ProbeReportSize(uint8_t cmd, UsbExchange& x);
    // One pass of state Data; 0 when a write failed. A move to state Failed
    // comes with its step noted.
    int SendData(UsbExchange& x, const vx::UsbJob& job);
    // After the last block with 65-byte reports: the handheld unit's
    // verdict, 0x87 within 45 s. True when it came (the image confirmed);
    // false with the cause noted.
    bool AwaitVerdict(UsbExchange& x, const vx::UsbJob& job);
    void LogVersionReply(const char* prefix, const uint8_t* reply);
    // Taken by FinishUpgrade around clearing m_bRunning (before it closes
    // the ports) and by HandleMsg around its whole work, so that a device
    // message racing the end of a job cannot reopen a port after the job
    // closed it.
    std::mutex m_jobLock;

    CCommPort m_comPort;
    CCommPort m_usbPort;
    std::atomic<int> m_nObject{0};
    std::atomic<int> m_nInterface{0};
    std::unique_ptr<vx::IEvent> m_hArrivalEvent;
    std::atomic<int> m_bShortReports{0};

    // IJobControl, for the links.
    bool Stopping() const override { return StopRequested(); }
    bool PauseMs(uint32_t ms) override { return Pause(ms); }
    // The handshake words the running job uses.
    const vx::HandshakeWords& JobWords() const { return *m_job.words; }

    vx::SerialLink m_serialLink{m_comPort, m_platform, *this};
    vx::HidLink m_hidLink{m_usbPort, m_platform};
    // The running job's request, its settings filled in at the start:
    // written by the start while no job runs, read by the worker.
    vx::JobRequest m_job;
    vx::HandshakeWords m_words = vx::DefaultHandshakeWords();  // the setting
    std::atomic<uint32_t> m_replyTimeoutMs{kDefaultReplyTimeoutMs};
    std::atomic<uint32_t> m_usbReplyTimeoutMs{kDefaultUsbReplyTimeoutMs};
    std::atomic<bool> m_imageConfirmed{false};
    mutable std::mutex m_failureLock;
    vx::FailedStep m_failure;
    std::string m_probeNote;    // under m_failureLock
    std::string m_failureNote;  // under m_failureLock: the probe's note, where it explains m_failure
    std::string m_identified;   // under m_failureLock: the last identify job's version text
};
