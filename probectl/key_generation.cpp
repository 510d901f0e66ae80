#include "key_generation.h"

#include <unistd.h>

#include <fstream>
#include <ostream>
#include <stdexcept>

#include "probectl/options.h"
#include "zlidentity/identity_file.h"
#include "zlidentity/key_folder.h"

namespace management = com::zelto::management;

int generateKeyFiles(std::ostream& out, std::ostream& err) {
    const std::string path = options.generateKeyFile;
    const std::string comment =
        options.keyComment != nullptr ? options.keyComment : management::defaultKeyComment();
    try {
        // Formatted first, so that a bad comment leaves no folder behind either.
        management::formatPublicKey(management::IdentityKey{}, comment);
        const management::IdentityKeyPair pair = management::IdentityKeyPair::generate();
        const bool madeFolder = management::makeKeyFolder(path);
        if (madeFolder) {
            out << "Created folder " << path.substr(0, path.rfind('/')) << " (mode 0700)\n";
        }
        try {
            management::writeKeyPairFiles(path, pair, comment);
        } catch (...) {
            // Left as it was found.
            if (madeFolder) ::rmdir(path.substr(0, path.rfind('/')).c_str());
            throw;
        }
        out << "Private key saved in " << path << '\n'
            << "Public key saved in " << management::publicKeyPath(path) << '\n'
            << "Key fingerprint: " << management::fingerprint(pair.publicKey) << '\n'
            << management::formatPublicKey(pair.publicKey, comment);
        out.flush();
        return 0;
    } catch (const std::exception& e) {
        err << "probectl: " << e.what() << std::endl;
        return 2;
    }
}

namespace {

// Whether the file begins as a private key file does: its type word is read, nothing more.
bool looksPrivate(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string word(sizeof management::kPrivateKeyType - 1, '\0');
    if (!in.read(&word[0], static_cast<std::streamsize>(word.size()))) return false;
    return word == management::kPrivateKeyType;
}

}  // namespace

int printKeyFingerprint(std::ostream& out, std::ostream& err) {
    const std::string path = options.fingerprintFile;
    try {
        management::PublicKeyText pub;
        if (looksPrivate(path)) {
            pub.key = management::readPrivateKeyFile(path).publicKey;
        } else {
            pub = management::readPublicKeyFile(path);
        }
        std::string line =
            std::string(management::kPublicKeyType) + " " + management::keyToBase64(pub.key);
        if (!pub.comment.empty()) line += " " + pub.comment;
        out << "Key fingerprint: " << management::fingerprint(pub.key) << '\n' << line << '\n';
        out.flush();
        return 0;
    } catch (const std::exception& e) {
        err << "probectl: " << e.what() << std::endl;
        return 2;
    }
}
