// The system's SHA-256: the published test vectors, the same digest whatever the pieces, and
// a refused start that sticks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/sha256.h"

namespace {

std::string Hex(const std::uint8_t* d)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < plat::kSha256Bytes; ++i) {
        s += kHex[d[i] >> 4];
        s += kHex[d[i] & 15];
    }
    return s;
}

TEST(Sha256, PublishedVectors)
{
    struct Case
    {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases) {
        std::uint8_t d[plat::kSha256Bytes];
        ASSERT_TRUE(plat::Sha256Of(c.input.data(), c.input.size(), d)) << c.input;
        EXPECT_EQ(Hex(d), c.digest) << c.input;
    }
}

TEST(Sha256, PiecesOfAnySizeGiveTheWholeDigest)
{
    // A million 'a's, given in pieces of uneven sizes that cross every block boundary.
    const std::vector<char> million(1000000, 'a');
    const std::size_t pieces[] = {1, 63, 64, 65, 4096, 100000};
    for (std::size_t piece : pieces) {
        plat::Sha256 h;
        ASSERT_TRUE(h.Ok());
        for (std::size_t at = 0; at < million.size(); at += piece)
            h.Update(million.data() + at, million.size() - at < piece ? million.size() - at : piece);
        std::uint8_t d[plat::kSha256Bytes];
        ASSERT_TRUE(h.Finish(d));
        EXPECT_EQ(Hex(d), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0") << piece;
        EXPECT_FALSE(h.Finish(d)) << "a finished digest takes no more";
    }
}

TEST(Sha256, ARefusedStartSticks)
{
    plat::FaultFailNth(plat::FaultOp::Hash, 1);
    plat::Sha256 h;
    plat::FaultReset();
    EXPECT_FALSE(h.Ok());
    h.Update("abc", 3);
    std::uint8_t d[plat::kSha256Bytes];
    EXPECT_FALSE(h.Finish(d));
    plat::Sha256 next;
    EXPECT_TRUE(next.Ok());
}

}  // namespace
