// Dialog units: a template's positions and sizes are given in quarters of
// the dialog font's average character width and eighths of its height.
#pragma once

#include <QFont>
#include <QRect>

namespace vx::ui {

// The dialog font: "MS Shell Dlg" 9 point where it exists; elsewhere a
// metric-compatible sans-serif (Liberation Sans, Arial), else the system's.
QFont DialogFont();
// The title font: Arial (or a metric-compatible face) whose character cell
// is `cellHeight` pixels high, normal weight.
QFont TitleFont(int cellHeight);

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    int X(int dlu) const { return MulDiv(dlu, m_baseX, 4); }
    int Y(int dlu) const { return MulDiv(dlu, m_baseY, 8); }
    QRect Rect(int x, int y, int w, int h) const { return QRect(X(x), Y(y), X(w), Y(h)); }
    int BaseX() const { return m_baseX; }
    int BaseY() const { return m_baseY; }

private:
    static int MulDiv(int a, int b, int c) { return (a * b + c / 2) / c; }
    int m_baseX;
    int m_baseY;
};

}  // namespace vx::ui
