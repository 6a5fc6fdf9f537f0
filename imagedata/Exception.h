// The exception that ends a long operation when the caller's abort flag is set.
#pragma once

#include <stdexcept>

namespace Kiv::Exception {

class Aborted : public std::runtime_error {
public:
    Aborted() : std::runtime_error("aborted") {}
};

} // namespace Kiv::Exception
