// The folder that holds a user's key files (~/.zelto), made on first use as ssh-keygen makes
// ~/.ssh.
#pragma once

#include <string>

namespace com {
namespace zelto {
namespace management {

// Makes the folder of the file `path` with mode 0700 when it is missing; true when it did. Only
// that last folder is made: when the one above it is missing too, nothing is made and the
// std::runtime_error names the missing folder and what to do ("cannot create /a/b/c/key: the
// folder /a does not exist ...").
bool makeKeyFolder(const std::string& path);

}  // namespace management
}  // namespace zelto
}  // namespace com
