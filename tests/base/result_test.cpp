/*
 * Checks that a failure value packs a site and a category into one negative int32, and that the
 * functions and the public macros both read them back unchanged.
 */
#include <gtest/gtest.h>

#include "base/result.h"
#include "varnek/varnek.h"

namespace varnek {

TEST(ResultCodes, DecodesSiteAndCategory) {
    // Negated, 0xFE724FFE is 0x018DB002: site 397 (0x18D) in the high half, category 0xB002 in the
    // low.
    const int32_t v = static_cast<int32_t>(0xFE724FFEu);
    EXPECT_EQ(ResultSite(v), 397u);
    EXPECT_EQ(ResultCategory(v), 0xB002u);
    EXPECT_EQ(Fail(397, kInvalid), v);
    EXPECT_EQ(VARNEK_RESULT(397, VARNEK_CAT_INVALID), v);
    EXPECT_EQ(VARNEK_RESULT_SITE(v), 397u);
    EXPECT_EQ(VARNEK_RESULT_CATEGORY(v), 0xB002u);
}

TEST(ResultCodes, RoundTripsEveryCategory) {
    for (uint32_t cat : {0xB002u, 0xB001u, 0xDu, 0xEu, 0xFu, 0x10u, 0x1Cu, 0x1Fu}) {
        for (uint32_t site : {240u, 1594u, 3048u}) {
            const int32_t v = Fail(site, cat);
            EXPECT_LT(v, 0);
            EXPECT_EQ(ResultSite(v), site);
            EXPECT_EQ(ResultCategory(v), cat);
        }
    }
}

}  // namespace varnek
