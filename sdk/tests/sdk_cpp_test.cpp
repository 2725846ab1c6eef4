// The SDK headers as the engine includes them from C++.
#include "sdk/varn_sdk.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(SdkHeaders, CodeFieldsSplitAsTheDispatchReadsThem) {
    EXPECT_EQ(VARN_SYS_CODE_KIND(VARN_SYS_SET_TIMER), 2u);
    EXPECT_EQ(VARN_SYS_GROUP(VARN_SYS_SET_TIMER), VARN_SYS_GROUP_TIMER);
    EXPECT_EQ(VARN_SYS_GROUP(VARN_SYS_TARIFF_QUERY), VARN_SYS_GROUP_TARIFF);
    EXPECT_EQ(VARN_SYS_COMMAND(VARN_SYS_MEDIA), 0x20u);
    EXPECT_EQ(VARN_SYS_CODE_KIND(0x30030001u), 3u);
}

TEST(SdkHeaders, AddressesArePointerSizedAndIntegers32Bit) {
    // Comparing whole function types catches a changed parameter width at compile time, such as an
    // intptr_t narrowed to int32_t on a 64-bit build.
    static_assert(std::is_same_v<VarnSysCall, int32_t(VARN_CALL*)(int32_t, int32_t, uint32_t, void*, intptr_t,
                                                                   intptr_t, int32_t*)>);
    static_assert(std::is_same_v<VarnAutoProcessMessage,
                                 int32_t(VARN_CALL*)(int32_t, uint32_t, intptr_t, intptr_t, intptr_t, int32_t*)>);
    // The address in the get-system-parameter record is as wide as an address.
    static_assert(sizeof(VarnCmdSystemParam::Buffer) == sizeof(void*));
    // Eight bytes precede the address, so Size sits at 16 with 8-byte pointers and at 12 with
    // 4-byte ones.
    static_assert(offsetof(VarnCmdSystemParam, Size) == 8 + sizeof(void*));
    VarnCmdSystemParam p{};
    int32_t value = 0;
    p.Buffer.Ptr = &value;
    // Ptr and Address share the same storage: the pointer stored through one member must come back
    // intact when the other is read as an integer.
    EXPECT_EQ(reinterpret_cast<int32_t*>(p.Buffer.Address), &value);
}

}  // namespace
