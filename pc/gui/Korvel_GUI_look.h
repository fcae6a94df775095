// The few visual rules every window of the service tool shares: its type
// face and sizes, its fixed colours, and how a box or a label takes a colour.
//
// Colours go through the palette rather than style sheets so that the
// platform style keeps drawing the controls (no style sheets). A register bit shows as clear
// by its label being disabled: the disabled group gets `Unlit`, a grey dark
// enough to read on the window's background (at least 3:1) and still plainly
// unlike the lit blue and red.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QLineEdit;
class QWidget;

namespace Look {

inline const QColor Red{0xFF, 0x00, 0x00};
inline const QColor Lime{0x00, 0xFF, 0x00};
inline const QColor Blue{0x00, 0x00, 0xFF};
inline const QColor White{0xFF, 0xFF, 0xFF};
inline const QColor Black{0x00, 0x00, 0x00};
// Background of a control whose value differs from the converter's.
inline const QColor Unsaved{0xFF, 0xD8, 0x70};
// Its frame on a check box, where the background alone is a thin strip.
inline const QColor UnsavedFrame{0xB0, 0x70, 0x00};
// Text of a label that shows a clear bit or an idle latch marker.
inline const QColor Unlit{0x76, 0x76, 0x76};

// WCAG contrast ratio of two colours, 1 to 21.
double Contrast(const QColor& a, const QColor& b);

// The windows' face at the given size in points (8 unless a control says
// otherwise); a close sans-serif where that face is missing.
QFont Font(int point_size = 8);

// Only the point size of the control's font changes.
void SetPointSize(QWidget* w, int point_size);

// Background and text of an edit box.
void SetBoxColours(QLineEdit* box, const QColor& background, const QColor& text);
QColor BoxBackground(const QLineEdit* box);
QColor BoxText(const QLineEdit* box);

// Text colour of a label while it is enabled; disabled it is `Unlit`.
void SetLabelColour(QLabel* label, const QColor& colour);
QColor LabelColour(const QLabel* label);

// A box wide enough for `chars` digits (or, for a password box, mask
// characters) in its own font, whatever the scale.
void FitToChars(QLineEdit* box, int chars);

} // namespace Look

namespace Look {

// Opens a permanent dialog: enabled, sized to its content, centred on `over`
// (or on the screen when `over` is null), shown modeless and raised.
void OpenDialog(QWidget* dialog, const QWidget* over);

// The distance between two register rows, from the font so that it scales.
int RowPitch(const QFont& font);

// Marks a required box or a check box as differing from what the converter
// reports (an amber background, framed on a check box), or takes the mark
// away again. The mark is also a property ("unsaved"), so that a test or an
// accessibility tool can read it without looking at colours, and the
// control's hint gains `why` (what the converter has) while it is marked.
void SetMarked(QWidget* w, bool marked, const QString& why = QString());
bool IsMarked(const QWidget* w);
// The holder a markable check box stands in; it paints the mark.
QWidget* MarkHolder(QWidget* box);

} // namespace Look
