#pragma once
// Checking a file against a minisign signature with a minisign public key.
#include <string>

namespace teko {

// Empty when `signature_file` (the text of a ".minisig" file) is a valid signature of `data` by the key
// of `public_key_file` (the text of a minisign public key file), the trusted comment included; else why not.
std::string minisign_verify(const std::string& public_key_file, const std::string& signature_file,
                            const std::string& data);

// Base64 (standard alphabet, padded) to bytes; false when the text is not Base64.
bool base64_decode(const std::string& text, std::string& out);

}  // namespace teko
