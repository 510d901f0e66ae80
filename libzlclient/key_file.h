// The shared key of the management port's authentication, read from a file on either side.
#pragma once

#include <string>

namespace com {
namespace zelto {
namespace management {

// The largest key file accepted; keys are short, anything bigger is the wrong file.
constexpr long kMaxKeyFileBytes = 4096;

// Reads the key held in the file at `path`: its bytes with trailing blanks and line ends
// removed. Like ssh with private keys, refuses a file that group or others have any access
// to, since anyone who can read the key can manage the component. Throws std::runtime_error
// with a text naming the file and what is wrong with it.
std::string readKeyFile(const std::string& path);

}  // namespace management
}  // namespace zelto
}  // namespace com
