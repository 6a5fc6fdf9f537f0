// Checks that a call throws the given exception kind with exactly the given message.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vxqtest {

template <class Exception>
void expectMessage(const std::function<void()>& call, const std::string& message)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

} // namespace vxqtest
