// The entry-name rule: the names the patch refuses and the packing tools never store, and
// the names that are safe although they look odd in a single-byte reading.
#include <gtest/gtest.h>

#include <cstring>

#include "app/entryname.h"
#include "tests/app/hostile_names.h"

TEST(EntryName, HostileNamesAreRefusedInBothForms)
{
    for (const hostile::Name& n : hostile::kNames) {
        if (!n.stored.empty()) {
            const bool refused = !app::IsSafeEntryName(n.stored.c_str()) ||
                                 !app::IsSafeEntryName(n.stored.c_str(), std::uint32_t(n.stored.size() + 1));
            EXPECT_NE(refused, n.taken) << n.what;
            app::EntryNameSet set;
            EXPECT_NE(set.Add(n.stored.c_str()), n.taken) << n.what;
        }
        if (n.host) {
            std::string narrow = "left over";
            const char* why = app::EntryNameFromHost(n.host, &narrow);
            EXPECT_EQ(why == nullptr, n.taken) << n.what;
            if (n.taken) {
                app::EntryNameSet set;
                EXPECT_FALSE(set.Add(narrow.c_str())) << n.what;
            } else {
                EXPECT_TRUE(narrow.empty()) << n.what;
            }
        }
    }
}

TEST(EntryName, OddButSafeNamesPass)
{
    const char* safe[] = {
        "a.dat",
        "\x83\x5C\x83\x74\x83\x67.txt",  // ソフト: the trail byte 0x5C is the code of '\'
        "\x81\x45.txt",                  // ・ itself, the character unassigned codes become
        "\xB1\xB2.txt",                  // half-width katakana
        "COM10", "LPT", "CONX.txt", "con-fig", "AUXI", "COMA", "nul_", ".hidden", "a..b",
    };
    for (const char* name : safe) {
        EXPECT_TRUE(app::IsSafeEntryName(name)) << name;
        EXPECT_TRUE(app::IsSafeEntryName(name, std::uint32_t(std::strlen(name) + 1))) << name;
    }
    std::string narrow;
    EXPECT_EQ(app::EntryNameFromHost(u8"ソフト.txt", &narrow), nullptr);
    EXPECT_EQ(narrow, "\x83\x5C\x83\x74\x83\x67.txt");
    EXPECT_EQ(app::EntryNameFromHost(u8"ｱｲ.txt", &narrow), nullptr);
    EXPECT_EQ(narrow, "\xB1\xB2.txt");
    // After a whole double-byte character, 0x7C is a '|' again.
    EXPECT_FALSE(app::IsSafeEntryName("\x88\x9F|.dat"));
}

TEST(EntryName, StoredLengthMustEndAtTheFirstZero)
{
    // "ab\0cd.txt": held as "ab", stored with 10 bytes.
    EXPECT_FALSE(app::IsSafeEntryName("ab", 10));
    EXPECT_FALSE(app::IsSafeEntryName("ab", 2));  // stored without its zero, or shorter
    EXPECT_FALSE(app::IsSafeEntryName("ab", 0));  // the reader's mark of a name held otherwise
    EXPECT_TRUE(app::IsSafeEntryName("ab", 3));
    EXPECT_FALSE(app::IsSafeEntryName(nullptr, 1));
}

TEST(EntryName, OneFileByWindowsCaseFoldingIsOneName)
{
    for (const hostile::Pair& p : hostile::kSameFile) {
        EXPECT_TRUE(app::IsSafeEntryName(p.first)) << p.first;
        EXPECT_TRUE(app::IsSafeEntryName(p.second)) << p.second;
        EXPECT_EQ(app::EntryNameKey(p.first), app::EntryNameKey(p.second)) << p.first << " " << p.second;
        app::EntryNameSet set;
        EXPECT_TRUE(set.Add(p.first));
        EXPECT_FALSE(set.Add(p.second)) << p.first << " " << p.second;
    }
    // Different names stay different, each set starts afresh, and the log's name is taken.
    app::EntryNameSet set;
    EXPECT_TRUE(set.Add("a.txt"));
    EXPECT_TRUE(set.Add("b.txt"));
    EXPECT_TRUE(set.Add("\x82\x60.txt"));  // full-width A is not ASCII A
    EXPECT_TRUE(set.Add("A.txt\x82\x60"));
    EXPECT_FALSE(set.Add("Uninst.Log"));
}
