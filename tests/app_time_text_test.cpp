// The time text written from a format read once equals what the locale itself writes, for every
// locale the toolkit knows, in its short and long time formats.
#include <gtest/gtest.h>

#include <QLocale>

#include "app/TimeText.h"

namespace {

// A mismatch stops the test at the first failing locale and format, since ASSERT_EQ returns from
// the whole body.
TEST(TimeText, EqualsTheLocalesOwnTextInEveryLocale) {
    // Midnight and noon both read 12 on a 12-hour clock, and the single digits show whether a
    // format pads with zeros.
    const QTime times[] = {{0, 0, 0},  {0, 5, 9},    {9, 5, 3},  {11, 59, 59},
                           {12, 0, 0}, {12, 34, 56}, {13, 7, 8}, {23, 59, 59}};
    int own = 0;
    const QList<QLocale> locales =
        QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyTerritory);
    ASSERT_GT(locales.size(), 100);
    for (const QLocale& locale : locales) {
        // The two literal formats add quoting: a doubled quote inside quoted text, a doubled quote
        // outside it, and both am/pm spellings.
        for (const QString& format :
             {LongTimeFormat(locale), locale.timeFormat(QLocale::LongFormat),
              locale.timeFormat(QLocale::ShortFormat), QStringLiteral("hh 'o''clock' mm''ss ap"),
              QStringLiteral("H.m.s A")}) {
            const TTimeText text(locale, format);
            own += text.OwnFormatter() ? 1 : 0;
            for (const QTime& time : times) {
                ASSERT_EQ(text.Text(time), locale.toString(time, format).toStdString())
                    << locale.name().toStdString() << " " << format.toStdString();
            }
        }
    }
    // Five formats are tried per locale, so 600 locales give 3000 texts, of which more than 1200
    // must have their own formatter.
    EXPECT_GT(own, locales.size() * 2) << "most formats are written without the locale";
}

TEST(TimeText, CommonLocalesUseTheirOwnFormatter) {
    for (const char* name : {"C", "en_US", "en_GB", "de_DE", "fr_FR", "ja_JP"}) {
        const QLocale locale(QString::fromLatin1(name));
        EXPECT_TRUE(TTimeText(locale, LongTimeFormat(locale)).OwnFormatter()) << name;
    }
}

} // namespace
