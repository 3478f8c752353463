/*
 * Picks the dialog's fonts from the installed families and derives the base sizes of the dialog
 * units from a font's metrics.
 */
#include "ui/qt/dialog_units.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>

namespace vx::ui {

namespace {

QString SansFamily(const QStringList& preferred) {
    // The order of `preferred` decides: the first installed name wins, ignoring case.
    const QStringList families = QFontDatabase::families();
    for (const QString& f : preferred) {
        if (families.contains(f, Qt::CaseInsensitive)) return f;
    }
    return QGuiApplication::font().family();
}

}  // namespace

QFont DialogFont() {
    QFont font(SansFamily({"MS Shell Dlg 2", "Tahoma", "Liberation Sans", "Arial"}));
    font.setPointSize(9);
    return font;
}

QFont TitleFont(int cellHeight) {
    QFont font(SansFamily({"Arial", "Liberation Sans"}));
    font.setStyleHint(QFont::SansSerif);
    font.setWeight(QFont::Normal);
    // A positive height asks for the cell (ascent + descent), not the em.
    font.setPixelSize(100);
    const QFontMetricsF m(font);
    const qreal cell = m.ascent() + m.descent();
    // Scales from the 100 pixel trial size: if its cell measures 112, a cell of 30 needs 3000 /
    // 112, rounded to 27 pixels.
    font.setPixelSize(cell > 0 ? qRound(cellHeight * 100.0 / cell) : cellHeight);
    return font;
}

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics m(font);
    const int width = m.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The 52 letters over 26 give twice the average width, halved with rounding up: 338 pixels
    // give 13, then 14 / 2 = 7.
    m_baseX = (width / 26 + 1) / 2;
    m_baseY = m.height();
}

}  // namespace vx::ui
