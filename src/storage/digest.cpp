/*
 * Feeds the two data files, subscriptions first and then templates, through one SHA-256 context
 * and returns the hash as hex text. It reads raw bytes without decoding, so other spacing in the
 * same JSON gives another digest.
 */
#include "storage/digest.h"

#include <openssl/evp.h>

#include <filesystem>

#include "common/files.h"
#include "storage/storage.h"

namespace kelvaro::storage {

std::string DataDigest(const Storage& storage) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  for (const std::filesystem::path& path : {storage.SubscriptionsPath(), storage.SmsTemplatesPath()}) {
    // A missing file counts as empty; the name keeps "a file moved to the other name" apart.
    const auto content = files::ReadWholeFile(path);
    const std::string part = path.filename().string() + "\n" + (content ? *content : std::string()) + "\n";
    EVP_DigestUpdate(context, part.data(), part.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: a byte 0xa7 gives 'a' (10) and then '7'.
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

}  // namespace kelvaro::storage
