// File streams opened by UTF-8 name: the name is converted to the locale's codeset first, since
// that is what the file system holds.
#include <cstdlib>
#include <fstream>
#include <memory>

#include "zlcommon.h"

namespace com {
namespace zelto {
namespace {

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

}  // namespace

std::ifstream* Platform::openIFStreamUTF8(const char* path, bool binary) {
    auto* stream = new std::ifstream;
    CString name(path == nullptr ? nullptr : zl_UTF8ToCstr(path));
    if (name == nullptr) {
        stream->setstate(std::ios::failbit);
        return stream;
    }
    stream->open(name.get(), binary ? std::ios::in | std::ios::binary : std::ios::in);
    return stream;
}

std::ofstream* Platform::openOFStreamUTF8(const char* path, bool truncate, bool append) {
    auto* stream = new std::ofstream;
    CString name(path == nullptr ? nullptr : zl_UTF8ToCstr(path));
    if (name == nullptr) {
        stream->setstate(std::ios::failbit);
        return stream;
    }
    if (append) {
        stream->open(name.get(), std::ios::out | std::ios::app);
    } else if (truncate) {
        stream->open(name.get(), std::ios::out | std::ios::trunc);
    } else {
        // Keep the old content and write over it from the start; create the file when missing.
        stream->open(name.get(), std::ios::in | std::ios::out);
        if (!stream->is_open()) {
            stream->clear();
            stream->open(name.get(), std::ios::out);
        }
    }
    return stream;
}

}  // namespace zelto
}  // namespace com
