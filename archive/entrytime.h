// Entry time stamps as seconds since 1970 (UTC), for tools that restore them on host files.
#pragma once

#include <cstdint>

#include "archive/archive.h"

// The seconds since 1970-01-01 00:00:00 UTC of an entry's calendar time; false when the
// stamp is not a real date and time (a month, day, hour, minute or second out of range,
// or the all-zero stamp of a writer that kept no time). The day of the week is not used.
bool UnixFromEntryTime(const QRISAArchive::ENTRY_TIME& t, std::int64_t* seconds);
