#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/handle.h"

namespace zavik::test {
namespace {

std::vector<intptr_t> gClosed;
void RecordClose(intptr_t handle) { gClosed.push_back(handle); }
using Owned = platform::UniqueHandle<RecordClose>;

TEST(UniqueHandle, ClosesEachHandleOnceWhateverTheOwnerDoes) {
    gClosed.clear();
    {
        Owned none;
        EXPECT_FALSE(none);
        Owned a(7);
        Owned b(std::move(a));  // the move leaves nothing to close behind
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), 7);
        Owned c(9);
        c = std::move(b);  // closes 9, takes 7
        EXPECT_EQ(gClosed, (std::vector<intptr_t>{9}));
        *c.out() = 11;  // lending the slot closes 7 first
        EXPECT_EQ(gClosed, (std::vector<intptr_t>{9, 7}));
        Owned d(13);
        EXPECT_EQ(d.release(), 13);  // released: the caller's to close
        c.reset();
        c.reset();
    }
    EXPECT_EQ(gClosed, (std::vector<intptr_t>{9, 7, 11}));
}

}  // namespace
}  // namespace zavik::test
