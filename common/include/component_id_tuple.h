// Names one sender or receiver of a component by a pair of IDs, written "id:id".
#pragma once

#include <cstdint>
#include <string>

namespace com {
namespace zelto {
namespace message {

class ComponentIDTuple {
public:
    // Both IDs 0: no tuple given.
    ComponentIDTuple() = default;
    // From "first:second" or "first/second"; a single number stands for itself twice; tokens
    // after the second are ignored; a token that is not a number counts as 0.
    explicit ComponentIDTuple(const std::string& text);
    ComponentIDTuple(uint64_t first, uint64_t second) : firstId(first), secondId(second) {}

    uint64_t firstId = 0;
    uint64_t secondId = 0;
};

}  // namespace message
}  // namespace zelto
}  // namespace com
