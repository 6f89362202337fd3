// Entry time stamps to seconds since 1970 (the inverse of EntryTimeFromUnix).
#include "archive/entrytime.h"

namespace {

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::uint8_t DaysInMonth(std::int64_t y, unsigned m)
{
    static const std::uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

bool UnixFromEntryTime(const QRISAArchive::ENTRY_TIME& t, std::int64_t* seconds)
{
    if (t.nMonth < 1 || t.nMonth > 12 || t.nDay < 1 || t.nDay > DaysInMonth(t.nYear, t.nMonth) || t.nHour > 23 ||
        t.nMinute > 59 || t.nSecond > 59)
        return false;
    // Day count of a civil date (proleptic Gregorian calendar), 1970-01-01 = 0.
    const std::int64_t y = std::int64_t(t.nYear) - (t.nMonth <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = t.nMonth > 2 ? t.nMonth - 3 : t.nMonth + 9;
    const std::int64_t doy = (153 * mp + 2) / 5 + t.nDay - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + doe - 719468;
    *seconds = days * 86400 + t.nHour * 3600 + t.nMinute * 60 + t.nSecond;
    return true;
}
