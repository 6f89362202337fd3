// Kit status codes and their message texts.
#pragma once

#include <cstdint>

// A status is a small code, or (above 0xFFFF) the address of a static message text.
// It is pointer-sized so that such addresses survive on 64-bit builds too.
typedef std::uintptr_t QSLStatus;

constexpr QSLStatus eslErrSuccess = 0;
constexpr QSLStatus eslErrGeneral = 1;
constexpr QSLStatus eslErrAbort = 2;
constexpr QSLStatus eslErrInvalidParam = 3;
constexpr QSLStatus eslErrTimeout = 4;
constexpr QSLStatus eslErrPending = 5;
constexpr QSLStatus eslErrContinue = 6;
constexpr QSLStatus eslErrNotSupported = ~QSLStatus(0);

// A status that carries the given static text.
inline QSLStatus qslTextStatus(const char* pszText)
{
    return reinterpret_cast<QSLStatus>(pszText);
}

// The Shift_JIS text that describes a status.
const char* qslGetStatusText(QSLStatus status);
