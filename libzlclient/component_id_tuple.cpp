#include "component_id_tuple.h"

#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "zlcommon.h"

namespace com {
namespace zelto {
namespace message {

ComponentIDTuple::ComponentIDTuple(const std::string& text) {
    std::vector<std::string> tokens;
    boost::algorithm::split(tokens, text, boost::is_any_of(":/"),
                            boost::algorithm::token_compress_off);
    // split always yields at least one token, empty for an empty text.
    firstId = static_cast<uint64_t>(Platform::char8ToInt64(tokens[0].c_str(), nullptr, true));
    secondId = firstId;
    if (tokens.size() >= 2) {
        secondId = static_cast<uint64_t>(Platform::char8ToInt64(tokens[1].c_str(), nullptr, true));
    }
}

}  // namespace message
}  // namespace zelto
}  // namespace com
