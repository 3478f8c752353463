/*
 * Turns control and command numbers into Qt widgets and actions and works on whatever is found; a
 * number that matches nothing suitable is ignored, or reads as empty, false, zero or -1. Text
 * crosses this border as UTF-8 and is a QString only inside. The log exists twice, as exact text
 * in m_logText and as shown lines in the widget: SetText writes both, and the textChanged handler
 * carries typing back. AskYesNo and CloseDialog share m_question, so that a close can end a
 * question still waiting. Work from other threads enters through m_gate, which is bound to the
 * thread that builds the view.
 */
#include "ui/qt/window_view.h"

#include <QAbstractButton>
#include <QAction>
#include <QButtonGroup>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <algorithm>
#include <thread>

#include "ui/qt/about_box.h"
#include "ui/qt/dialog_window.h"

namespace vx::ui {

namespace {

// The size is passed along, so a zero byte inside the text does not cut it short.
QString FromLocal(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string ToLocal(const QString& s) { return s.toUtf8().toStdString(); }

// What a person sees of a text with "\r\n" line ends.
QString ForDisplay(const std::string& text) {
    QString s = FromLocal(text);
    // The pairs go first: with the lone '\r' replaced first, "a\r\nb" would become "a\n\nb" and
    // show an empty line.
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(QChar('\r'), QChar('\n'));
    return s;
}

// "Name|pattern|Name|pattern|" as Qt writes its filters, "Name (patterns)";
// "*.*" means every file, with or without a dot. The names already say
// their patterns ("Bin Files(*.bin)"): the dialog shows them without the
// patterns it is given (QFileDialog::HideNameFilterDetails), so that each
// choice reads as its name alone and not "Bin Files(*.bin) (*.bin)".
QString QtFilter(const std::string& filter) {
    QStringList parts = FromLocal(filter).split(QChar('|'));
    QStringList out;
    // Parts are taken in pairs, and the empty part after the closing '|' has no partner. "Bin
    // Files(*.bin)|*.bin|All|*.*|" splits into five parts, so i takes 0 and 2 and stops at 4; the
    // result is "Bin Files(*.bin) (*.bin);;All (*)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        // An empty name ends the list, so a filter closed with "||" gives no blank entry.
        if (parts[i].isEmpty()) break;
        QStringList patterns = parts[i + 1].split(QChar(';'), Qt::SkipEmptyParts);
        for (QString& p : patterns) {
            if (p == QStringLiteral("*.*")) p = QStringLiteral("*");
        }
        out << parts[i] + QStringLiteral(" (") + patterns.join(QChar(' ')) + QStringLiteral(")");
    }
    return out.join(QStringLiteral(";;"));
}

}  // namespace

WindowView::WindowView(DialogWindow& window)
    : m_window(window), m_gate(&DialogWindow::PostToUiThread, std::this_thread::get_id()) {
    QPlainTextEdit* log = m_window.Log();
    // The connection is kept because the handler captures this while the log widget outlives the
    // view; the destructor must cut it.
    m_logTyped = QObject::connect(log, &QPlainTextEdit::textChanged, [this, log] {
        // setPlainText emits textChanged before it returns. Without this check the shown text
        // would replace the exact one, and a lone '\r' in it would come back as "\r\n".
        if (m_settingLog) return;
        // Typed by the user: the box's text, line ends as the log has them.
        QString s = log->toPlainText();
        s.replace(QChar('\n'), QStringLiteral("\r\n"));
        m_logText = ToLocal(s);
    });
}

WindowView::~WindowView() {
    // The gate is stopped first, while the members that waiting calls may use still exist.
    m_gate.Stop();
    QObject::disconnect(m_logTyped);
}

std::string WindowView::GetText(int id) {
    QWidget* w = m_window.Control(id);
    // The exact text is returned, not the widget's, which has lost its '\r' characters.
    if (id == IDC_LOG) return m_logText;
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentIndex() >= 0 ? ToLocal(c->currentText()) : std::string();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return ToLocal(e->text());
    if (auto* l = qobject_cast<QLabel*>(w)) return ToLocal(l->text());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return ToLocal(b->text());
    if (auto* g = qobject_cast<QGroupBox*>(w)) return ToLocal(g->title());
    return {};
}

void WindowView::SetText(int id, const std::string& text) {
    QWidget* w = m_window.Control(id);
    if (id == IDC_LOG) {
        m_logText = text;
        m_settingLog = true;
        m_window.Log()->setPlainText(ForDisplay(text));
        m_settingLog = false;
        return;
    }
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
        e->setText(FromLocal(text));
        // Setting the text leaves the cursor at its end; moving it to the front shows the
        // beginning of a text too long for the field.
        e->setCursorPosition(0);
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
        l->setText(FromLocal(text));
        m_window.ApplyTextColor(id);
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        b->setText(FromLocal(text));
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
        g->setTitle(FromLocal(text));
    }
}

bool WindowView::GetCheck(int id) {
    auto* b = qobject_cast<QAbstractButton*>(m_window.Control(id));
    return b && b->isChecked();
}

void WindowView::SetCheck(int id, bool checked) {
    auto* b = qobject_cast<QAbstractButton*>(m_window.Control(id));
    if (!b) return;
    QButtonGroup* group = b->group();
    // An exclusive group refuses to uncheck its checked button. Exclusiveness is lifted for the
    // one change and restored after it, which can leave the group with no button checked.
    if (!checked && group) group->setExclusive(false);
    b->setChecked(checked);
    if (!checked && group) group->setExclusive(true);
}

void WindowView::Enable(int id, bool enabled) {
    if (QWidget* w = m_window.Control(id)) w->setEnabled(enabled);
}

bool WindowView::IsEnabled(int id) {
    QWidget* w = m_window.Control(id);
    return w && w->isEnabled();
}

void WindowView::ResetContent(int id) {
    if (QComboBox* c = m_window.Combo(id)) c->clear();
}

void WindowView::AddString(int id, const std::string& text) {
    if (QComboBox* c = m_window.Combo(id)) {
        // Qt selects the first item added to an empty list. Putting the old index back keeps -1 at
        // -1, so GetText still reads empty until SetCurSel is called.
        const int sel = c->currentIndex();
        c->addItem(FromLocal(text));
        c->setCurrentIndex(sel);  // adding selects nothing
    }
}

int WindowView::GetCount(int id) {
    QComboBox* c = m_window.Combo(id);
    return c ? c->count() : 0;
}

std::string WindowView::GetLBText(int id, int index) {
    QComboBox* c = m_window.Combo(id);
    return c ? ToLocal(c->itemText(index)) : std::string();
}

int WindowView::GetCurSel(int id) {
    QComboBox* c = m_window.Combo(id);
    return c ? c->currentIndex() : -1;
}

void WindowView::SetCurSel(int id, int index) {
    if (QComboBox* c = m_window.Combo(id)) c->setCurrentIndex(index);
}

void WindowView::SetBarPos(int id, int pos) {
    // QProgressBar ignores a value outside its range instead of limiting it; clamped, 130 becomes
    // 100 and -5 becomes 0.
    if (auto* b = qobject_cast<QProgressBar*>(m_window.Control(id))) b->setValue(std::clamp(pos, 0, 100));
}

int WindowView::GetBarPos(int id) {
    auto* b = qobject_cast<QProgressBar*>(m_window.Control(id));
    return b ? b->value() : 0;
}

void WindowView::SetBarColor(int id, ColorRef color) {
    if (!qobject_cast<QProgressBar*>(m_window.Control(id))) return;
    // One colour is kept for the whole window, which is why GetBarColor needs no number.
    m_barColor = color;
    m_window.PaintBar(color);
}

ColorRef WindowView::GetBarColor(int) { return m_barColor; }

void WindowView::ScrollToEnd(int id) {
    if (id != IDC_LOG) return;
    QScrollBar* s = m_window.Log()->verticalScrollBar();
    s->setValue(s->maximum());
}

void WindowView::Redraw(int id) {
    // The colour is asked for again first, since it may depend on state that changed while the
    // text did not.
    m_window.ApplyTextColor(id);
    if (QWidget* w = m_window.Control(id)) w->update();
}

void WindowView::SetMenuCheck(int command, bool checked) {
    if (QAction* a = m_window.MenuAction(command)) a->setChecked(checked);
}

bool WindowView::IsMenuChecked(int command) {
    QAction* a = m_window.MenuAction(command);
    return a && a->isChecked();
}

void WindowView::EnableMenu(int command, bool enabled) {
    if (QAction* a = m_window.MenuAction(command)) a->setEnabled(enabled);
}

bool WindowView::IsMenuEnabled(int command) {
    QAction* a = m_window.MenuAction(command);
    return a && a->isEnabled();
}

void WindowView::StartTimer(int id, int periodMs) { m_window.StartTimer(id, periodMs); }

void WindowView::StopTimer(int id) { m_window.StopTimer(id); }

std::optional<std::string> WindowView::ShowOpenFileDialog(const std::string& initialPath, const std::string& filter,
                                                          const std::string& defaultExt) {
    QFileDialog dialog(&m_window);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // This mode also accepts a name that does not exist yet, so the caller must be ready for a
    // path with no file behind it.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setNameFilter(QtFilter(filter));
    dialog.setDefaultSuffix(FromLocal(defaultExt));
    if (!initialPath.empty()) {
        const QFileInfo info(FromLocal(initialPath));
        // The folder is set before the name, because selectFile gets a bare file name and looks
        // for it in the current folder.
        dialog.setDirectory(info.absolutePath());
        dialog.selectFile(info.fileName());
    }
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return ToLocal(QFileInfo(files.front()).absoluteFilePath());
}

void WindowView::ShowAbout() {
    AboutBox box(&m_window);
    box.exec();
}

bool WindowView::AskYesNo(const std::string& question) {
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kDialogCaption), FromLocal(question),
                    QMessageBox::Yes | QMessageBox::No, &m_window);
    // Enter and Esc both mean No, so a stray key cannot confirm.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    // Published before exec, since CloseDialog and OpenQuestion can only reach the box while the
    // nested loop runs.
    m_question = &box;
    // A nested event loop: the job's calls and the timers go on in it.
    const int answer = box.exec();
    m_question = nullptr;
    // Any result other than Yes counts as No, including the reject from CloseDialog.
    return answer == QMessageBox::Yes;
}

void WindowView::CloseDialog() {
    // A question still open is answered No: the dialog closes anyway.
    if (m_question) m_question->reject();
    // Rejecting the question only tells its loop to end. The window is therefore rejected before
    // AskYesNo returns, and its caller goes on with the dialog already told to close.
    m_window.reject();
}

bool WindowView::RunOnUiThreadAndWait(std::function<void()> fn) { return m_gate.RunAndWait(std::move(fn)); }

// Lets the gate be stopped while the view is still in use; the destructor stops it again.
void WindowView::StopUiCalls() { m_gate.Stop(); }

}  // namespace vx::ui
