/*
 * Verifies data against a minisign signature with libsodium's Ed25519 functions. minisign_verify()
 * splits both texts into lines, decodes the Base64 ones, checks their sizes and key ids, and then
 * verifies two signatures: one over the data and one over the first signature joined with the
 * trusted comment. Both must hold for the empty result that means success.
 */
#include "src/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <sstream>
#include <vector>

namespace teko {

namespace {

// Blank lines are kept because the signature's parts are found by line position; the '\r' is
// dropped so that CRLF files read the same.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

bool base64_decode(const std::string& text, std::string& out) {
  // sodium_init() returns 1 when it has already run, so just a negative value is a failure.
  if (sodium_init() < 0) return false;
  // Four characters give three bytes; the extra 3 covers the division's rounding, so 5 characters
  // reserve 6 bytes.
  std::vector<unsigned char> buf(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(buf.data(), buf.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Given an end pointer, libsodium stops at a foreign character without failing, so leftover text
  // has to be caught here.
  if (end != text.data() + text.size()) return false;
  out.assign(reinterpret_cast<const char*>(buf.data()), len);
  return true;
}

std::string minisign_verify(const std::string& public_key_file, const std::string& signature_file,
                            const std::string& data) {
  if (sodium_init() < 0) return "no se pudo iniciar libsodium";
  // The public key: an untrusted comment line, then Base64 of "Ed", the key id (8) and the key (32).
  auto key_lines = lines_of(public_key_file);
  std::string key;
  {
    std::string b64;
    // The first line that is neither empty nor the comment is taken, so a bare Base64 key works
    // too.
    for (const auto& l : key_lines)
      if (!l.empty() && l.rfind("untrusted comment:", 0) != 0) {
        b64 = trim(l);
        break;
      }
    if (!base64_decode(b64, key) || key.size() != 42 || key.compare(0, 2, "Ed") != 0) return "la clave pública no es válida";
  }
  // The signature: untrusted comment, Base64 of the algorithm (2), key id (8) and signature (64), the
  // trusted comment line, Base64 of the global signature (64).
  auto sig_lines = lines_of(signature_file);
  if (sig_lines.size() < 4 || sig_lines[0].rfind("untrusted comment:", 0) != 0) return "la firma no es válida";
  std::string sig, global;
  if (!base64_decode(trim(sig_lines[1]), sig) || sig.size() != 74) return "la firma no es válida";
  const std::string prefix = "trusted comment: ";
  if (sig_lines[2].rfind(prefix, 0) != 0) return "la firma no es válida";
  // Not trimmed: spaces in the comment are part of what was signed.
  std::string trusted = sig_lines[2].substr(prefix.size());
  if (!base64_decode(trim(sig_lines[3]), global) || global.size() != 64) return "la firma no es válida";

  // Bytes 2 to 9 hold the key id in both; comparing them first gives a wrong key its own message.
  if (sig.compare(2, 8, key, 2, 8) != 0) return "la firma es de otra clave";
  const auto* pk = reinterpret_cast<const unsigned char*>(key.data() + 10);
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig.data() + 10);
  std::string alg = sig.substr(0, 2);
  int bad = 0;
  if (alg == "Ed") {
    bad = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk);
  } else if (alg == "ED") {
    // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, pk);
  } else {
    return "la firma usa un algoritmo desconocido";
  }
  if (bad != 0) return "la firma no es válida";
  std::string signed_comment(sig.data() + 10, 64);
  signed_comment += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  pk) != 0)
    return "el comentario de confianza no es válido";
  return {};
}

}  // namespace teko
