/*
 * Writes message dates and times as text and keeps, per thread, what would otherwise be worked out
 * again on each call. DateTimeText splits a value into a day number and the milliseconds of that
 * day, reuses the kept day text while the day repeats and appends the time through a TTimeText.
 * That class cuts its format into pieces once, in the constructor, and AppendText walks them; when
 * Parse gives up, or the locale has other digits, AppendText hands the time to QLocale.
 */
#include "app/TimeText.h"

#include <QDate>
#include <cstdint>
#include <optional>

#include "platform/DateTime.h"

namespace {

// Writes the last two digits at most, so value must lie between 0 and 99. 7 gives "7" at width 1
// and "07" at width 2; 12 gives "12" at either.
void AppendNumber(std::string& out, int value, int width) {
    if (width == 2 || value >= 10) {
        out += static_cast<char>('0' + value / 10 % 10);
    }
    out += static_cast<char>('0' + value % 10);
}

} // namespace

TTimeText::TTimeText(const QLocale& locale, const QString& format)
    : FLocale(locale), FFormat(format) {
    // Parse runs only when the digits fit. If it fails half way, FPieces keeps what was read so
    // far, which AppendText ignores while FOwn is false.
    FOwn = locale.zeroDigit() == QStringLiteral("0") && Parse(format);
    if (FOwn) {
        FAm[0] = locale.amText().toUpper().toStdString();
        FAm[1] = locale.amText().toLower().toStdString();
        FPm[0] = locale.pmText().toUpper().toStdString();
        FPm[1] = locale.pmText().toLower().toStdString();
    }
}

bool TTimeText::Parse(const QString& format) {
    bool twelveHours = false;
    auto addText = [this](const QString& text) {
        // Neighbouring literals share one piece: "HH:mm" becomes an hour, the text ":" and a
        // minute.
        if (FPieces.empty() || FPieces.back().kind != TPieceKind::pkText) {
            FPieces.push_back({TPieceKind::pkText, 0, {}});
        }
        FPieces.back().text += text.toStdString();
    };
    const qsizetype size = format.size();
    for (qsizetype i = 0; i < size;) {
        const QChar c = format[i];
        if (c == u'\'') {
            // Quoted text; two quotes are one, inside quotes or out.
            if (i + 1 < size && format[i + 1] == u'\'') {
                addText(QStringLiteral("'"));
                i += 2;
                continue;
            }
            QString text;
            // Reads up to the closing quote, or to the end of the format when there is none. The
            // quoted 'o''clock' gives o'clock.
            for (++i; i < size; ++i) {
                if (format[i] == u'\'') {
                    if (i + 1 < size && format[i + 1] == u'\'') {
                        text += u'\'';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                text += format[i];
            }
            addText(text);
            continue;
        }
        const char16_t letter = c.unicode();
        if (letter > 0x7F || !QChar::isLetter(letter)) {
            addText(QString(c));
            ++i;
            continue;
        }
        qsizetype run = 1;
        while (i + run < size && format[i + run] == c) {
            ++run;
        }
        switch (letter) {
        case u'h':
        case u'H':
        case u'm':
        case u's': {
            if (run > 2) {
                return false;
            }
            const TPieceKind kind = letter == u'h'   ? TPieceKind::pkHour12
                                    : letter == u'H' ? TPieceKind::pkHour24
                                    : letter == u'm' ? TPieceKind::pkMinute
                                                     : TPieceKind::pkSecond;
            FPieces.push_back({kind, static_cast<int>(run), {}});
            i += run;
            continue;
        }
        case u'A':
        case u'a': {
            // "AP" or "A" upper case, "ap" or "a" lower case; mixed ones go to the locale.
            if (run > 1) {
                return false;
            }
            const bool upper = letter == u'A';
            qsizetype length = 1;
            if (i + 1 < size && (format[i + 1] == u'p' || format[i + 1] == u'P')) {
                if ((format[i + 1] == u'P') != upper) {
                    return false;
                }
                length = 2;
            }
            FPieces.push_back({upper ? TPieceKind::pkUpperAmPm : TPieceKind::pkLowerAmPm, 0, {}});
            twelveHours = true;
            i += length;
            continue;
        }
        // One letter without a case here, such as z, leaves the whole format to the locale, not
        // just that part of it.
        default:
            return false;
        }
    }
    // In Qt's formats h counts to 12 only beside an AM/PM mark, and the mark may follow the hour,
    // so this waits for the whole format. At 15:05 "h:mm" gives 15:05, and "h:mm AP" gives 3:05
    // PM.
    if (!twelveHours) {
        for (TPiece& piece : FPieces) {
            if (piece.kind == TPieceKind::pkHour12) {
                piece.kind = TPieceKind::pkHour24;
            }
        }
    }
    return true;
}

std::string TTimeText::Text(const QTime& time) const {
    std::string out;
    AppendText(out, time);
    return out;
}

void TTimeText::AppendText(std::string& out, const QTime& time) const {
    if (!FOwn) {
        out += FLocale.toString(time, FFormat).toStdString();
        return;
    }
    for (const TPiece& piece : FPieces) {
        switch (piece.kind) {
        case TPieceKind::pkText:
            out += piece.text;
            break;
        case TPieceKind::pkHour12: {
            // Hours 0 and 12 both leave 0 here and are written as 12; 15 leaves 3.
            const int hour = time.hour() % 12;
            AppendNumber(out, hour == 0 ? 12 : hour, piece.width);
            break;
        }
        case TPieceKind::pkHour24:
            AppendNumber(out, time.hour(), piece.width);
            break;
        case TPieceKind::pkMinute:
            AppendNumber(out, time.minute(), piece.width);
            break;
        case TPieceKind::pkSecond:
            AppendNumber(out, time.second(), piece.width);
            break;
        case TPieceKind::pkUpperAmPm:
            out += time.hour() < 12 ? FAm[0] : FPm[0];
            break;
        case TPieceKind::pkLowerAmPm:
            out += time.hour() < 12 ? FAm[1] : FPm[1];
            break;
        }
    }
}

QString LongTimeFormat(const QLocale& locale) {
    QString format = locale.timeFormat(QLocale::LongFormat);
    QString result;
    // Inside quotes a t is literal text and stays. The quotes are copied too, since Parse needs
    // them, and a doubled quote flips the state twice and so leaves it as it was. "HH:mm:ss t"
    // becomes "HH:mm:ss", its last blank taken off by simplified.
    bool quoted = false;
    for (QChar c : format) {
        if (c == u'\'') {
            quoted = !quoted;
        }
        if (quoted || c != u't') {
            result += c;
        }
    }
    return result.simplified();
}

std::string DateTimeText(double value) {
    constexpr std::int64_t msPerDay = 86'400'000;
    const std::int64_t ms = plat::DateTimeToUnixMs(value);
    // Division rounds toward zero, so a time before 1970 needs one day less: -1 ms divides to day
    // 0, becomes day -1, and leaves 86,399,999 ms of that day. msOfDay therefore stays within 0 to
    // 86,399,999.
    const std::int64_t dayNumber = ms / msPerDay - (ms % msPerDay < 0 ? 1 : 0);
    const int msOfDay = static_cast<int>(ms - dayNumber * msPerDay);
    // The system's locale is asked for its formats on every call, which was a quarter of a
    // scan's work on this thread; the formats are kept per locale, read once into pieces, and
    // the day's text for the day before, which most messages in a mailbox share with their
    // neighbour. The confirmation of a clean pass writes one per message to delete.
    struct Formats {
        QLocale locale;
        TTimeText time;
        std::optional<std::int64_t> dayNumber;
        std::string dayText;
    };
    static thread_local std::optional<Formats> kept;
    QLocale locale;
    // A changed default locale replaces everything kept. The new entry has no day number, which
    // differs from every real one, so the day text is made afresh below.
    if (!kept || kept->locale != locale) {
        kept.emplace(Formats{locale, TTimeText(locale, LongTimeFormat(locale)), {}, {}});
    }
    if (kept->dayNumber != dayNumber) {
        int year = 0, month = 0, day = 0;
        plat::DecodeDate(value, year, month, day);
        kept->dayNumber = dayNumber;
        kept->dayText =
            (locale.toString(QDate(year, month, day), QLocale::ShortFormat)).toStdString();
    }
    std::string text;
    text.reserve(kept->dayText.size() + 24);
    text = kept->dayText;
    if (msOfDay != 0) {
        text += ' ';
        kept->time.AppendText(text, QTime::fromMSecsSinceStartOfDay(msOfDay));
    }
    return text;
}

std::string MessageLine(std::string_view subject, double date) {
    std::string line(subject);
    line += "; ";
    line += DateTimeText(date);
    return line;
}
