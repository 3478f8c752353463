// The About box: icon, name and version, web address, OK.
#pragma once

#include <QDialog>

namespace vx::ui {

class AboutBox final : public QDialog {
public:
    explicit AboutBox(QWidget* parent = nullptr);
};

}  // namespace vx::ui
