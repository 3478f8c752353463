/*
 * Lays out a fixed-size modal box in the units of the dialog font: a scaled icon, three plain-text
 * labels and an OK button whose click accepts the dialog. The constructor does all the work. The
 * widgets are children of the box, which deletes them with itself.
 */
#include "ui/qt/about_box.h"

#include <QLabel>
#include <QPushButton>

#include "ui/dialog_ids.h"
#include "ui/flash_utility_dlg.h"
#include "ui/qt/artwork.h"
#include "ui/qt/dialog_units.h"

namespace vx::ui {

AboutBox::AboutBox(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QString::fromUtf8(kAboutCaption));
    setWindowIcon(AppIcon());
    setFont(DialogFont());
    setModal(true);
    // Must follow setFont, because the units come from the font's metrics. With a base width of 6
    // pixels, X(196) gives (196 * 6 + 2) / 4 = 294 pixels.
    const DialogUnits du(font());
    setFixedSize(du.X(196), du.Y(62));

    // The icon at its standard size, as an icon control shows it.
    auto* icon = new QLabel(this);
    icon->setObjectName("AboutIcon");
    icon->setPixmap(IconPixmap().scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // The position scales with the font, but the size is in pixels to match the scaled picture.
    icon->setGeometry(du.X(18), du.Y(15), 32, 32);

    auto* version = new QLabel(QString::fromUtf8(kAboutVersionText), this);
    version->setObjectName("AboutVersion");
    version->setTextFormat(Qt::PlainText);  // "&" is shown as it is
    version->setGeometry(du.Rect(56, 14, 133, 8));

    auto* web = new QLabel(QString::fromUtf8(kAboutWebText), this);
    web->setObjectName("AboutWeb");
    web->setTextFormat(Qt::PlainText);
    web->setGeometry(du.Rect(80, 26, 89, 8));

    auto* release = new QLabel(QString::fromStdString(ReleaseText()), this);
    release->setObjectName("AboutRelease");
    release->setTextFormat(Qt::PlainText);
    release->setGeometry(du.Rect(7, 44, 72, 8));

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName("1");
    ok->setDefault(true);
    ok->setGeometry(du.Rect(81, 41, 50, 14));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    ok->setFocus();
}

}  // namespace vx::ui
