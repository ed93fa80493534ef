#include "api/answer.h"
#include "base/result.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "varnek/varnek.h"

namespace varnek {
namespace {

std::string LastErrorOf(VarnekHandle h) {
    char text[512] = "";
    apiEncoderGetLastError(h, text, sizeof text);
    return text;
}

// An exception that no step of an export caught is answered as what it is,
// with words, and never as a state the instance is not in.
TEST(Answered, AnExceptionAnswersAValueThatSaysSo) {
    struct Case {
        void (*raise)();
        int32_t value;
        const char* words;
    } cases[] = {
        {[] { throw std::bad_alloc(); }, VARNEK_ERR_OUT_OF_MEMORY, "memory ran out"},
        {[] { throw std::runtime_error("x"); }, VARNEK_ERR_INTERNAL, "unexpected fault"},
        {[] { throw 7; }, VARNEK_ERR_INTERNAL, "unexpected fault"},
    };
    for (const Case& c : cases) {
        VarnekHandle h = apiEncoderCreate();
        ASSERT_NE(h, nullptr);
        const int32_t r = Answered(h, "apiEncoderPushVideo", [&](EncoderInstance*) -> int32_t {
            c.raise();
            return kOk;
        });
        EXPECT_EQ(r, c.value);
        const std::string text = LastErrorOf(h);
        EXPECT_NE(text.find("apiEncoderPushVideo"), std::string::npos) << text;
        EXPECT_NE(text.find(c.words), std::string::npos) << text;
        EXPECT_EQ(apiEncoderClose(h), VARNEK_OK);
    }
}

}  // namespace
}  // namespace varnek
