// Names one sender or receiver of a component by a pair of IDs, written "id:id".
#pragma once

#include <cstdint>

namespace com {
namespace zelto {
namespace message {

class ComponentIDTuple {
  public:
    // Both IDs 0: no tuple given.
    ComponentIDTuple() = default;
    ComponentIDTuple(uint64_t first, uint64_t second) : firstId(first), secondId(second) {}

    uint64_t firstId = 0;
    uint64_t secondId = 0;
};

}  // namespace message
}  // namespace zelto
}  // namespace com
