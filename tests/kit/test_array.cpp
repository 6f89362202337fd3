// Kit arrays: growth rule, insertion beyond the end, ownership and tag-sorted lookup.
#include <gtest/gtest.h>

#include "kit/array.h"

namespace {
int g_destroyed = 0;
struct Counted : QSLObject
{
    int id;
    explicit Counted(int i) : id(i) {}
    ~Counted() override { g_destroyed = g_destroyed * 10 + id; }
};

struct IntTag
{
    int v;
    int CompareTag(const IntTag& o) const { return v < o.v ? -1 : v > o.v ? 1 : 0; }
};
struct Value
{
    int n;
    static int live;
    explicit Value(int x) : n(x) { ++live; }
    ~Value() { --live; }
};
int Value::live = 0;
}  // namespace

TEST(EPtrArray, GrowthReservesToTheNextStep)
{
    EPtrArray a;
    a.SetGrowStep(8);
    ASSERT_TRUE(a.Add(nullptr));
    EXPECT_EQ(a.GetCapacity(), 8u);  // 1 - 1 % 8 + 8
    ASSERT_TRUE(a.SetSize(13));
    EXPECT_EQ(a.GetCapacity(), 16u);  // 13 - 5 + 8

    EPtrArray b;  // automatic step: half the current count, at least 1
    for (int i = 0; i < 3; ++i)
        b.Add(&b);
    EXPECT_EQ(b.GetSize(), 3u);
    EXPECT_GE(b.GetCapacity(), 3u);
}

TEST(EPtrArray, InsertBeyondEndExtendsWithNullsAndRemoveShifts)
{
    EPtrArray a;
    int x = 0, y = 0;
    ASSERT_TRUE(a.InsertAt(3, &x));
    ASSERT_EQ(a.GetSize(), 4u);
    EXPECT_EQ(a.GetAt(0), nullptr);
    EXPECT_EQ(a.GetAt(3), &x);
    ASSERT_TRUE(a.InsertAt(0, &y));
    EXPECT_EQ(a.RemoveAt(0), &y);
    EXPECT_EQ(a.GetAt(3), &x);
    EXPECT_EQ(a.GetAt(99), nullptr);
}

TEST(EObjArray, OwnsElementsAndDeletesLastToFirst)
{
    g_destroyed = 0;
    {
        EObjArray a;
        a.Add(new Counted(1));
        a.Add(new Counted(2));
        a.Add(new Counted(3));
        a.SetAt(1, new Counted(4));  // replacing deletes the old element
        EXPECT_EQ(g_destroyed, 2);
        g_destroyed = 0;
    }
    EXPECT_EQ(g_destroyed, 341);  // 3, then 4, then 1
}

TEST(ETagSortArray, KeepsOrderNewEqualTagsGoFirstAndSetReplaces)
{
    ETagSortArray<IntTag, Value> a;
    for (int v : {5, 1, 9, 5})
        ASSERT_TRUE(a.Add(IntTag{v}, new Value(v * 10 + int(a.GetSize()))));
    ASSERT_EQ(a.GetSize(), 4u);
    EXPECT_EQ(a.GetTagAt(0).v, 1);
    EXPECT_EQ(a.GetTagAt(1).v, 5);
    EXPECT_EQ(a.GetValueAt(1)->n, 53);  // the later 5 went before the earlier one
    EXPECT_EQ(a.GetValueAt(2)->n, 50);
    EXPECT_EQ(a.Find(IntTag{9})->n, 92);
    EXPECT_EQ(a.Find(IntTag{7}), nullptr);
    ASSERT_TRUE(a.SetTag(IntTag{9}, new Value(1)));
    EXPECT_EQ(a.GetSize(), 4u);
    EXPECT_EQ(a.Find(IntTag{9})->n, 1);
    ASSERT_TRUE(a.SetTag(IntTag{7}, new Value(2)));
    EXPECT_EQ(a.GetTagAt(3).v, 7);
    a.DeleteAll();
    EXPECT_EQ(Value::live, 0);
}

TEST(EWStrTagArray, OrdersByExactUtf16Units)
{
    EWStrTagArray<Value> a;
    a.Add(EWStrTag(u"b"), new Value(1));
    a.Add(EWStrTag(u"B"), new Value(2));
    a.Add(EWStrTag(u"\x3042"), new Value(3));
    EXPECT_EQ(a.GetTagAt(0), EWideString(u"B"));
    EXPECT_EQ(a.GetTagAt(1), EWideString(u"b"));
    EXPECT_EQ(a.GetTagAt(2), EWideString(u"\x3042"));
    EXPECT_EQ(a.Find(EWStrTag(u"b"))->n, 1);
}

TEST(QSLObject, ClassRecordsAndCasts)
{
    EString s;
    EXPECT_STREQ(s.GetClassName(), "EString");
    EXPECT_TRUE(s.IsKindOf(&QSLObject::classInfo));
    EXPECT_FALSE(s.IsKindOf(&EWideString::classInfo));
    EXPECT_EQ(qsl_cast<EString>(&s), &s);
    EXPECT_EQ(qsl_cast<EWideString>(&s), nullptr);
    EObjArray a;
    EXPECT_TRUE(a.IsKindOf(&EPtrArray::classInfo));
    EXPECT_EQ(a.GetClassInfo()->pReserved, nullptr);
}
