// Sealed gallery bundles: a bundle encrypted and authenticated with the
// site's key (AES-256-GCM), so that only boards holding the key can read a
// bundle or make one they accept. The sealed text is three lines:
//
//   zve-face sealed gallery 1
//   <the 12-byte nonce, 24 hex digits>
//   <base64 of the ciphertext followed by the 16-byte tag>
//
// The associated data is the first line and a context ("topic:T" for a
// bundle on the broker's topic T, "file" for one that travels as a file),
// so a bundle sealed for one use is refused in another.
#ifndef ZVE_FACE_SITE_SEAL_H
#define ZVE_FACE_SITE_SEAL_H

#include <array>
#include <cstddef>
#include <string>

#include "site/gallery.h"

namespace zvesite {

// A sealed text refused: not sealed, another key, or changed on the way.
class SealError : public BundleError {
 public:
  using BundleError::BundleError;
};

struct SiteKey {
  std::array<unsigned char, 32> bytes{};
};

// The key in a file only its owner may read (readPrivateFile): 64 hex
// digits (as `openssl rand -hex 32` makes them), spaces and a newline
// around them allowed. `option` names the option in messages. Throws
// HostError; the key is never printed.
SiteKey readSiteKey(const std::string& path, const std::string& option);

// The contexts of the associated data.
std::string topicContext(const std::string& topic);
constexpr const char* kFileContext = "file";

// Whether text begins as a sealed bundle does.
bool isSealed(const std::string& text);

// The sealed text of plain (a fresh random nonce each time).
std::string seal(const std::string& plain, const SiteKey& key, const std::string& context);

// The plain text, checked before anything of it is used. Throws SealError
// naming `what`.
std::string unseal(const std::string& sealed, const SiteKey& key, const std::string& context, const std::string& what);

// The length of the sealed text of a plain text of this length.
constexpr std::size_t sealedSize(std::size_t plain) { return 26 + 25 + (plain + 16 + 2) / 3 * 4 + 1; }

}  // namespace zvesite

#endif  // ZVE_FACE_SITE_SEAL_H
