// Texts of the kit's status codes.
#include "kit/status.h"

// Maps a status to its text: known codes through the switch, larger values as text addresses, and
// other small values to a fallback.
const char* qslGetStatusText(QSLStatus status)
{
    switch (status) {
    case eslErrSuccess: return "関数は成功しました。";
    case eslErrGeneral: return "関数は失敗しました。";
    case eslErrAbort: return "処理が中断されました。";
    case eslErrInvalidParam: return "不正なパラメータが指定されました。";
    case eslErrTimeout: return "関数はタイムアウトしました。";
    case eslErrPending: return "処理がペンディング状態です。";
    case eslErrContinue: return "処理は継続中です。";
    case eslErrNotSupported: return "未対応の機能を利用しようとしました。";
    default: break;
    }
    // eslErrNotSupported is all ones and so also above 0xFFFF; the switch must catch it before
    // this cast.
    if (status > 0xFFFF)
        return reinterpret_cast<const char*>(status);
    return "未知のエラーコードです。";
}
