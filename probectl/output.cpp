#include "output.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "probectl/options.h"
#include "zlcommon.h"

namespace {

// Standard output's buffer once the file is open, so never closed: the process end releases it.
// Only a second call (tests) replaces it.
std::ofstream* outputFile = nullptr;

}  // namespace

bool openOutputFile() {
    errno = 0;
    auto* file = new std::ofstream(options.fileoutName, std::ios::out);
    if (!file->is_open()) {
        int error = errno;
        std::cerr << "Failed to open output file " << options.fileoutName << ": "
                  << (error != 0 ? std::strerror(error) : "cannot be opened") << std::endl;
        delete file;
        return false;
    }
    // A JSON text carries no byte order mark, and parsers refuse one.
    if (options.convert && !options.json) *file << "\xEF\xBB\xBF";
    std::cout.rdbuf(file->rdbuf());
    delete outputFile;
    outputFile = file;
    return true;
}

std::ostream& lineStream() {
    return options.json || options.metrics ? std::cerr : std::cout;
}

void output(std::ostream& stream, std::ostringstream& buffer) {
    const std::string text = buffer.str();
    buffer.str(std::string());
    if (text.empty()) return;
    if (options.convert) {
        stream.write(text.data(), static_cast<std::streamsize>(text.size()));
        return;
    }
    const char* converted = com::zelto::convertFromUTF8(text.c_str());
    if (converted == nullptr) {
        stream.setstate(std::ios_base::badbit);
        return;
    }
    stream << converted;
}
