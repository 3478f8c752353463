// The program's own pictures: the logo and the application icon.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace vx::ui {

// 191 x 56 pixels, blue on white.
QPixmap LogoPixmap();
// 64 x 64 pixels.
QPixmap IconPixmap();
QIcon AppIcon();

}  // namespace vx::ui
