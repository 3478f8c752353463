/*
 * Builds the pictures from XPM data compiled into this unit, decoding them anew on each call.
 */
#include "ui/qt/artwork.h"

#include <QImage>

namespace {
#include "vx_icon.xpm"
#include "vx_logo.xpm"
}  // namespace

namespace vx::ui {

QPixmap LogoPixmap() { return QPixmap::fromImage(QImage(vx_logo_xpm)); }

QPixmap IconPixmap() { return QPixmap::fromImage(QImage(vx_icon_xpm)); }

QIcon AppIcon() { return QIcon(IconPixmap()); }

}  // namespace vx::ui
