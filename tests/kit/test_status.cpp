// Status codes and their texts.
#include <gtest/gtest.h>

#include "kit/status.h"

TEST(Status, TextsOfCodesAndMessageStatuses)
{
    EXPECT_STREQ(qslGetStatusText(0), "関数は成功しました。");
    EXPECT_STREQ(qslGetStatusText(1), "関数は失敗しました。");
    EXPECT_STREQ(qslGetStatusText(6), "処理は継続中です。");
    EXPECT_STREQ(qslGetStatusText(eslErrNotSupported), "未対応の機能を利用しようとしました。");
    EXPECT_STREQ(qslGetStatusText(7), "未知のエラーコードです。");
    EXPECT_STREQ(qslGetStatusText(0xFFFF), "未知のエラーコードです。");
    static const char text[] = "message";
    EXPECT_EQ(qslGetStatusText(qslTextStatus(text)), text);
}
