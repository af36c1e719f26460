#pragma once

// A locale's time format read once into its pieces, so that the time of each listed message is
// written without the locale's own formatter, which cost half a microsecond a message (a tenth
// of a scan's work on the window's thread). Formats with anything beyond hours, minutes,
// seconds, an AM/PM mark and literal text, and locales that write other digits than 0 to 9,
// are left to the locale: the text is the same either way.

#include <QLocale>
#include <QString>
#include <QTime>
#include <string>
#include <string_view>
#include <vector>

class TTimeText {
public:
    TTimeText(const QLocale& locale, const QString& format);

    // The time as QLocale::toString(time, format) writes it, in UTF-8.
    std::string Text(const QTime& time) const;
    // The same text appended to out, which spares a string per call.
    void AppendText(std::string& out, const QTime& time) const;
    // False when every time is left to the locale.
    bool OwnFormatter() const { return FOwn; }

private:
    enum class TPieceKind {
        pkText,
        pkHour12,
        pkHour24,
        pkMinute,
        pkSecond,
        pkUpperAmPm,
        pkLowerAmPm
    };
    struct TPiece {
        TPieceKind kind;
        int width; // 1: no leading zero, 2: two digits
        std::string text;
    };
    bool Parse(const QString& format);

    QLocale FLocale;
    QString FFormat;
    bool FOwn = false;
    std::vector<TPiece> FPieces;
    std::string FAm[2]; // upper and lower case
    std::string FPm[2];
};

// The locale's long time format without its time zone name.
QString LongTimeFormat(const QLocale& locale);

// The user's locale's short date, a blank and its long time without a zone name; no time at
// exactly midnight.
std::string DateTimeText(double value);

// A list line: the subject, "; " and the date-time text.
std::string MessageLine(std::string_view subject, double date);
