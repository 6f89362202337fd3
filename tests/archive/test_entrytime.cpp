// Entry time stamps back to seconds since 1970: the inverse of the writer's conversion, and
// the stamps that are no time at all.
#include <gtest/gtest.h>

#include "archive/entrytime.h"
#include "archive/writer.h"

namespace {

QRISAArchive::ENTRY_TIME Stamp(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s)
{
    QRISAArchive::ENTRY_TIME t = {};
    t.nYear = std::uint16_t(y);
    t.nMonth = std::uint8_t(mo);
    t.nDay = std::uint8_t(d);
    t.nHour = std::uint8_t(h);
    t.nMinute = std::uint8_t(mi);
    t.nSecond = std::uint8_t(s);
    return t;
}

}  // namespace

TEST(EntryTime, RoundTripsThroughTheWritersConversion)
{
    // Epoch edges, leap days (2000 is a leap year, 1900 is not), far past and future.
    const std::int64_t times[] = {0, -1, 59, 86399, 86400, 951782400, 951868799, 1700000000, 4102444799,
                                  -2208988800 /* 1900-01-01 */, -5364662400 /* 1800-01-01 */, 253402300799};
    for (std::int64_t t : times) {
        std::int64_t back = 0;
        ASSERT_TRUE(UnixFromEntryTime(EntryTimeFromUnix(t), &back)) << t;
        EXPECT_EQ(back, t);
    }
    // The day of the week plays no part.
    QRISAArchive::ENTRY_TIME t = Stamp(2001, 2, 3, 4, 5, 6);
    t.nWeek = 0;
    std::int64_t s = 0;
    ASSERT_TRUE(UnixFromEntryTime(t, &s));
    EXPECT_EQ(s, 981173106);
}

TEST(EntryTime, RefusesStampsThatAreNoTime)
{
    const QRISAArchive::ENTRY_TIME bad[] = {
        Stamp(0, 0, 0, 0, 0, 0),           // a writer that kept no time
        Stamp(2001, 13, 1, 0, 0, 0),       // month
        Stamp(2001, 4, 31, 0, 0, 0),       // day beyond the month
        Stamp(2001, 2, 29, 0, 0, 0),       // not a leap year
        Stamp(1900, 2, 29, 0, 0, 0),       // a century that is not a leap year
        Stamp(2001, 1, 0, 0, 0, 0),        // day 0
        Stamp(2001, 1, 1, 24, 0, 0),       // hour
        Stamp(2001, 1, 1, 0, 60, 0),       // minute
        Stamp(2001, 1, 1, 0, 0, 60),       // second
    };
    for (const QRISAArchive::ENTRY_TIME& t : bad) {
        std::int64_t s = 7;
        EXPECT_FALSE(UnixFromEntryTime(t, &s)) << t.nYear << "-" << unsigned(t.nMonth) << "-" << unsigned(t.nDay);
        EXPECT_EQ(s, 7);
    }
    std::int64_t s = 0;
    EXPECT_TRUE(UnixFromEntryTime(Stamp(2000, 2, 29, 23, 59, 59), &s));
}
