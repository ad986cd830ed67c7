#include "site/seal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <memory>
#include <vector>

#include "site/url.h"

namespace zvesite {

namespace {

constexpr const char* kHeader = "zve-face sealed gallery 1";
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool fromHex(const std::string& text, unsigned char* out, size_t length) {
  if (text.size() != length * 2) return false;
  for (size_t i = 0; i < length; ++i) {
    const int high = hexValue(text[2 * i]), low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

std::string toHex(const unsigned char* data, size_t length) {
  static const char* const digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string associatedData(const std::string& context) { return std::string(kHeader) + "\n" + context; }

}  // namespace

SiteKey readSiteKey(const std::string& path, const std::string& option) {
  std::string text = readPrivateFile(path, option);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  SiteKey key;
  if (!fromHex(text.substr(start), key.bytes.data(), key.bytes.size())) {
    throw zvehost::HostError(option + " " + path + ": not a key (64 hex digits, as `openssl rand -hex 32` makes them)");
  }
  return key;
}

std::string topicContext(const std::string& topic) { return "topic:" + topic; }

bool isSealed(const std::string& text) { return text.rfind(std::string(kHeader) + "\n", 0) == 0; }

std::string seal(const std::string& plain, const SiteKey& key, const std::string& context) {
  unsigned char nonce[kNonce];
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw zvehost::HostError("no random numbers for the seal (OpenSSL)");
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::string aad = associatedData(context);
  std::vector<unsigned char> out(plain.size() + kTag);
  int n = 0, tail = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                                    static_cast<int>(aad.size())) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + plain.size()) == 1;
  if (!ok) throw zvehost::HostError("the bundle could not be sealed (OpenSSL)");
  std::string encoded((out.size() + 2) / 3 * 4 + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]), out.data(), static_cast<int>(out.size()));
  encoded.resize(static_cast<size_t>(length));
  return std::string(kHeader) + "\n" + toHex(nonce, kNonce) + "\n" + encoded + "\n";
}

std::string unseal(const std::string& sealed, const SiteKey& key, const std::string& context, const std::string& what) {
  if (!isSealed(sealed)) throw SealError(what + ": not sealed with a site key");
  const size_t start = std::string(kHeader).size() + 1;
  const size_t eol = sealed.find('\n', start);
  unsigned char nonce[kNonce];
  if (eol == std::string::npos || !fromHex(sealed.substr(start, eol - start), nonce, kNonce)) {
    throw SealError(what + ": a sealed bundle without its nonce");
  }
  std::string body = sealed.substr(eol + 1);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  if (body.empty() || body.size() % 4 != 0 ||
      body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
          std::string::npos) {
    throw SealError(what + ": a sealed bundle that is cut off or not base64");
  }
  std::vector<unsigned char> data(body.size() / 4 * 3);
  const int decoded =
      EVP_DecodeBlock(data.data(), reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
  size_t padding = 0;
  while (padding < 2 && body[body.size() - 1 - padding] == '=') ++padding;
  if (decoded < 0 || static_cast<size_t>(decoded) < kTag + padding) {
    throw SealError(what + ": a sealed bundle that is cut off");
  }
  const size_t size = static_cast<size_t>(decoded) - padding - kTag;
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::string aad = associatedData(context);
  std::string plain(size, '\0');
  int n = 0, tail = 0;
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                                    static_cast<int>(aad.size())) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&plain[0]), &n, data.data(),
                                    static_cast<int>(size)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, data.data() + size) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&plain[0]) + n, &tail) == 1;
  if (!ok) {
    throw SealError(what + ": sealed with another key, or changed since it was sealed; nothing of it was used");
  }
  return plain;
}

}  // namespace zvesite
