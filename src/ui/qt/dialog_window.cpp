#include "ui/qt/dialog_window.h"

#include <QAction>
#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <algorithm>

#include "ui/flash_utility_dlg.h"
#include "ui/qt/artwork.h"

namespace vx::ui {

namespace {

QColor ToQColor(ColorRef c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

// The client area: the logo is drawn straight onto it, at 7, 2 in pixels,
// 186 x 45 of the picture, white showing the background.
class ClientArea final : public QWidget {
public:
    explicit ClientArea(QWidget* parent) : QWidget(parent) {
        QPixmap logo = LogoPixmap();
        logo.setMask(logo.createMaskFromColor(Qt::white, Qt::MaskInColor));
        m_logo = logo;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawPixmap(QPoint(7, 2), m_logo, QRect(0, 0, 186, 45));
    }

private:
    QPixmap m_logo;
};

}  // namespace

void DialogWindow::PostToUiThread(std::function<void()> fn) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    }
}

DialogWindow::DialogWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      m_units(DialogFont()) {
    setFont(DialogFont());
    setWindowTitle(QString::fromUtf8(kDialogCaption));
    setWindowIcon(AppIcon());
    Build();
}

DialogWindow::~DialogWindow() = default;

void DialogWindow::Attach(CVX7K30FlashUtilityDlg* dialog) {
    m_dialog = dialog;
    if (dialog) {
        ApplyTextColor(IDC_TITLE);
        ApplyTextColor(IDC_STATUS);
    }
}

void DialogWindow::Build() {
    const DialogUnits& du = m_units;

    // Menu 132.
    m_menuBar = new QMenuBar(this);
    QMenu* file = m_menuBar->addMenu(QStringLiteral("File"));
    m_actions[ID_FILE_EXIT] = file->addAction(QStringLiteral("Exit"));
    QMenu* firmware = m_menuBar->addMenu(QStringLiteral("Firmware"));
    m_actions[ID_FIRMWARE_LOADER] = firmware->addAction(QStringLiteral("Loader"));
    m_actions[ID_FIRMWARE_APP] = firmware->addAction(QStringLiteral("APP"));
    QMenu* help = m_menuBar->addMenu(QStringLiteral("Help"));
    m_actions[ID_HELP_ABOUT] = help->addAction(QStringLiteral("About"));
    for (auto& [command, action] : m_actions) {
        action->setObjectName(QString::number(command));
        action->setData(command);
        if (command == ID_FIRMWARE_LOADER || command == ID_FIRMWARE_APP) action->setCheckable(true);
        const int id = command;
        connect(action, &QAction::triggered, this, [this, id] {
            if (m_dialog) m_dialog->OnCommand(id);
        });
    }
    const int menuHeight = m_menuBar->sizeHint().height();
    m_menuBar->setGeometry(0, 0, du.X(382), menuHeight);

    m_client = new ClientArea(this);
    m_client->setGeometry(0, menuHeight, du.X(382), du.Y(242));
    setFixedSize(du.X(382), du.Y(242) + menuHeight);

    auto place = [&](QWidget* w, int id, int x, int y, int cx, int cy) {
        w->setObjectName(QString::number(id));
        w->setGeometry(du.Rect(x, y, cx, cy));
        m_controls[id] = w;
    };
    auto label = [&](int id, const char* text, int x, int y, int cx, int cy) {
        auto* l = new QLabel(QString::fromUtf8(text), m_client);
        l->setTextFormat(Qt::PlainText);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        place(l, id, x, y, cx, cy);
        return l;
    };

    // Template 102, in its order (which is the tab order).
    m_log = new QPlainTextEdit(m_client);
    m_log->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_log->setTabChangesFocus(true);
    place(m_log, IDC_LOG, 7, 36, 269, 133);

    QLabel* title = label(IDC_TITLE, kTitleText, 110, 7, 265, 22);
    title->setFont(TitleFont(30));

    auto* bar = new QProgressBar(m_client);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    place(bar, IDC_PROGRESS, 7, 198, 368, 14);
    PaintBar(kColorDefault);

    // A group box and its two automatic radio buttons; a click goes to the
    // behaviour's `clicked` with the button's number.
    struct Radio {
        int id;
        const char* text;
        int x, y, cx, cy;
    };
    auto radioGroup = [&](int boxId, const char* caption, QRect box, const Radio& first, const Radio& second,
                          void (CVX7K30FlashUtilityDlg::*clicked)(int)) {
        place(new QGroupBox(QString::fromUtf8(caption), m_client), boxId, box.x(), box.y(), box.width(), box.height());
        auto* group = new QButtonGroup(this);
        for (const Radio* r : {&first, &second}) {
            auto* button = new QRadioButton(QString::fromUtf8(r->text), m_client);
            place(button, r->id, r->x, r->y, r->cx, r->cy);
            group->addButton(button, r->id);
        }
        connect(group, &QButtonGroup::idClicked, this, [this, clicked](int id) {
            if (m_dialog) (m_dialog->*clicked)(id);
        });
    };
    radioGroup(IDC_GROUP_INTERFACE, "Interface", QRect(284, 35, 91, 79),
               {IDC_RADIO_USB, LinkOfInterfaceRadio(IDC_RADIO_USB)->label, 294, 49, 30, 10},
               {IDC_RADIO_COM, LinkOfInterfaceRadio(IDC_RADIO_COM)->label, 294, 63, 32, 10},
               &CVX7K30FlashUtilityDlg::OnInterfaceClicked);

    auto* path = new QLineEdit(m_client);
    place(path, IDC_PATH, 7, 177, 322, 14);
    connect(path, &QLineEdit::returnPressed, this, [this] {
        if (m_dialog) m_dialog->OnPathEnter();
    });

    auto* browse = new QPushButton(QStringLiteral("Browse"), m_client);
    place(browse, IDC_BROWSE, 339, 176, 36, 15);
    auto* upgrade = new QPushButton(QStringLiteral("Upgrade"), m_client);
    place(upgrade, IDC_UPGRADE, 325, 219, 50, 16);
    for (QPushButton* b : {browse, upgrade}) {
        b->setAutoDefault(false);  // Enter does not press them from elsewhere
        b->setDefault(false);
    }
    connect(browse, &QPushButton::clicked, this, [this] {
        if (m_dialog) m_dialog->OnBrowse();
    });
    connect(upgrade, &QPushButton::clicked, this, [this] {
        if (m_dialog) m_dialog->OnUpgrade();
    });

    label(IDC_STATUS, kUsbDisconnectedText, 7, 226, 73, 9);
    // What the job does or waits for, and how it ended.
    label(IDC_JOB_STATUS, "", 84, 226, 237, 9);
    label(IDC_LABEL_PORT, "Port:", 304, 80, 18, 8);
    label(IDC_LABEL_BAUD, "Baudrate:", 289, 96, 33, 8);

    auto combo = [&](int id, int x, int y, int cx, int droppedHeight) {
        auto* c = new QComboBox(m_client);
        c->setEditable(false);
        place(c, id, x, y, cx, 12);
        c->setGeometry(du.X(x), du.Y(y), du.X(cx), c->sizeHint().height());
        // Entries that fit in the dropped-down list's height.
        c->setMaxVisibleItems(std::max(1, (du.Y(droppedHeight) - c->height()) / std::max(1, c->fontMetrics().height() + 2)));
        connect(c, qOverload<int>(&QComboBox::activated), this, [this, id](int) {
            if (!m_dialog) return;
            if (id == IDC_PORT) m_dialog->OnSelchangePort();
            else m_dialog->OnSelchangeBaudRate();
        });
        return c;
    };
    combo(IDC_PORT, 326, 78, 45, 75);
    QComboBox* baud = combo(IDC_BAUD, 326, 95, 45, 61);
    for (const char* rate : kBaudRates) baud->addItem(QString::fromUtf8(rate));
    baud->setCurrentIndex(-1);

    radioGroup(IDC_GROUP_OBJECT, "Object", QRect(284, 124, 91, 45),
               {IDC_RADIO_HHU, "Handheld unit", 294, 138, 60, 10}, {IDC_RADIO_CRADLE, "Cradle", 294, 152, 36, 10},
               &CVX7K30FlashUtilityDlg::OnObjectClicked);

    // Statics and group boxes take no focus; the rest in template order.
    for (int id : {IDC_TITLE, IDC_PROGRESS, IDC_GROUP_INTERFACE, IDC_STATUS, IDC_LABEL_PORT, IDC_LABEL_BAUD,
                   IDC_GROUP_OBJECT, IDC_JOB_STATUS}) {
        m_controls[id]->setFocusPolicy(Qt::NoFocus);
    }
    const int order[] = {IDC_LOG, IDC_RADIO_USB, IDC_RADIO_COM, IDC_PATH, IDC_BROWSE, IDC_UPGRADE,
                         IDC_PORT, IDC_BAUD, IDC_RADIO_HHU, IDC_RADIO_CRADLE};
    for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(m_controls[order[i]], m_controls[order[i + 1]]);
    m_log->setFocus();
}

QWidget* DialogWindow::Control(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

QAction* DialogWindow::MenuAction(int command) const {
    auto it = m_actions.find(command);
    return it == m_actions.end() ? nullptr : it->second;
}

QComboBox* DialogWindow::Combo(int id) const { return qobject_cast<QComboBox*>(Control(id)); }

void DialogWindow::ApplyTextColor(int id) {
    QWidget* w = Control(id);
    if (!w || !m_dialog) return;
    const auto color = m_dialog->OnCtlColor(id);
    if (!color) return;
    // A disabled control keeps the greyed colour of its disabled state.
    QPalette p = w->palette();
    p.setColor(QPalette::Active, QPalette::WindowText, ToQColor(*color));
    p.setColor(QPalette::Inactive, QPalette::WindowText, ToQColor(*color));
    w->setPalette(p);
    w->update();
}

void DialogWindow::PaintBar(ColorRef color) {
    auto* b = qobject_cast<QProgressBar*>(Control(IDC_PROGRESS));
    if (!b) return;
    // Drawn in blocks in the bar's colour, as a classic progress bar is.
    const QColor c = color == kColorDefault ? palette().color(QPalette::Highlight) : ToQColor(color);
    const int block = std::max(4, b->height() * 2 / 3);
    // A failure shows also where no block is drawn (a job that failed
    // before its transfer leaves the bar at 0): a red frame on pale red.
    const bool failed = color == kColorRed;
    b->setStyleSheet(QStringLiteral("QProgressBar { border: 1px solid %3; background-color: %4; }"
                                    "QProgressBar::chunk { background-color: %1; width: %2px; margin: 2px 1px; }")
                         .arg(c.name())
                         .arg(block)
                         .arg(failed ? QStringLiteral("#FF0000") : QStringLiteral("#828790"))
                         .arg(failed ? QStringLiteral("#FFE0E0") : QStringLiteral("#FFFFFF")));
}

void DialogWindow::StartTimer(int id, int periodMs) {
    QTimer*& t = m_timers[id];
    if (!t) {
        t = new QTimer(this);
        connect(t, &QTimer::timeout, this, [this, id] {
            if (m_dialog) m_dialog->OnTimer(id);
        });
    }
    t->setInterval(periodMs);
    t->start();  // a running timer starts anew
}

void DialogWindow::StopTimer(int id) {
    auto it = m_timers.find(id);
    if (it != m_timers.end() && it->second) it->second->stop();
}

// --- keys and closing -----------------------------------------------------------------

void DialogWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Enter never ends the dialog, whatever control has the focus:
        // ending it during a firmware write stops the job and leaves the
        // device half-written, and Enter is pressed too easily for that
        // (Esc, the close box and File, Exit still end it). On a button it
        // presses the button; the path box and the log use it themselves.
        if (auto* b = qobject_cast<QPushButton*>(focusWidget())) b->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);  // Esc: reject, which closes (see done)
}

void DialogWindow::done(int result) {
    // Esc, the close box and File, Exit all come here. While a job runs the
    // behaviour asks first, and the window stays when the user keeps it.
    if (m_dialog && !m_dialog->OnClose()) return;
    for (auto& [id, t] : m_timers) {
        if (t) t->stop();
    }
    QDialog::done(result);
}

}  // namespace vx::ui
