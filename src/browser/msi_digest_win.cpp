/*
 * Checks that an installer package still holds the content its embedded signature was made for.
 * CheckMsiSignedContent decodes the signature stream as a PKCS #7 message and follows a chain: the
 * signer's key covers the signed attributes, their message digest covers the indirect data, and
 * the indirect data holds the digest that ComputeMsiContentDigest must reproduce from the storage.
 * That digest comes from a recursive walk that feeds one running hash, so the order of entries
 * matters. Results are 0 or a nonzero code, which may be an HRESULT, an NTSTATUS or a Win32 error.
 */
#include "browser/msi_digest_win.h"

#include <bcrypt.h>
#include <wintrust.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/win_owners.h"

namespace veloxa {
namespace {

using Microsoft::WRL::ComPtr;

// The literal is split because a hex escape takes every hex digit that follows: "\x05D" would be
// the single character 0x5D, not 0x05 and then "D".
constexpr wchar_t kSignatureStream[] =
    L"\x05"
    L"DigitalSignature";
constexpr wchar_t kSignatureExStream[] =
    L"\x05"
    L"MsiDigitalSignatureEx";
// Far above any real signature (a few kilobytes with its certificates).
constexpr ULONG kMaxSignatureSize = 1 << 20;
// Installer packages nest storages one level deep (transforms, patches);
// the bound only keeps a crafted file from recursing without end.
constexpr int kMaxStorageDepth = 16;
constexpr ULONG kReadChunk = 1 << 16;

constexpr char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char kSha1Oid[] = "1.3.14.3.2.26";
constexpr char kSha256Oid[] = "2.16.840.1.101.3.4.2.1";
// The same two algorithm identifiers as DER contents octets.
constexpr uint8_t kSha1OidDer[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
constexpr uint8_t kSha256OidDer[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};

// Kept unsigned so that they compare directly with the uint32_t results of the functions below.
const uint32_t kBadDigest = static_cast<uint32_t>(TRUST_E_BAD_DIGEST);
const uint32_t kNoSignature = static_cast<uint32_t>(TRUST_E_NOSIGNATURE);

using platform::UniqueAlgorithmProvider;
using platform::UniqueCryptMessage;
using platform::UniqueHashObject;

// One running BCrypt hash.
class Hasher {
 public:
  // Must succeed before Add or Finish is called. A failing NTSTATUS is negative, so its bits as
  // uint32_t are never 0 and cannot be taken for success.
  uint32_t Start(MsiDigestAlgorithm algorithm) {
    const LPCWSTR id =
        algorithm == MsiDigestAlgorithm::kSha1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM;
    NTSTATUS status = ::BCryptOpenAlgorithmProvider(algorithm_.put(), id,
                                                    /*pszImplementation=*/nullptr, /*dwFlags=*/0);
    if (status < 0) return static_cast<uint32_t>(status);
    status = ::BCryptCreateHash(algorithm_.get(), hash_.put(), /*pbHashObject=*/nullptr,
                                /*cbHashObject=*/0, /*pbSecret=*/nullptr, /*cbSecret=*/0,
                                /*dwFlags=*/0);
    return status < 0 ? static_cast<uint32_t>(status) : 0;
  }
  uint32_t Add(const void* bytes, ULONG size) {
    // An empty piece leaves the digest as it is, so `bytes` is not looked at when the size is 0.
    if (size == 0) return 0;
    const NTSTATUS status = ::BCryptHashData(
        hash_.get(), static_cast<PUCHAR>(const_cast<void*>(bytes)), size, /*dwFlags=*/0);
    return status < 0 ? static_cast<uint32_t>(status) : 0;
  }
  // Ends the hash: the handle takes no more data afterwards, so each Hasher yields one digest. The
  // length is asked from the hash object, 20 bytes for SHA-1 and 32 for SHA-256.
  uint32_t Finish(std::vector<uint8_t>* digest) {
    DWORD length = 0;
    ULONG written = 0;
    NTSTATUS status =
        ::BCryptGetProperty(hash_.get(), BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length),
                            sizeof(length), &written, /*dwFlags=*/0);
    if (status < 0) return static_cast<uint32_t>(status);
    digest->assign(length, 0);
    status = ::BCryptFinishHash(hash_.get(), digest->data(), length, /*dwFlags=*/0);
    return status < 0 ? static_cast<uint32_t>(status) : 0;
  }

 private:
  // Members are destroyed in reverse order, so the hash goes before the provider it was created
  // from. Keep this order.
  UniqueAlgorithmProvider algorithm_;
  UniqueHashObject hash_;
};

// An entry of a storage: its name and whether it is a stream or a storage.
struct Entry {
  std::wstring name;
  DWORD type = 0;
};

// The order of entries in the digest: names as UTF-16 little-endian bytes,
// compared byte by byte; a prefix comes before the longer name.
bool ComesBefore(const Entry& a, const Entry& b) {
  const size_t common = std::min(a.name.size(), b.name.size());
  for (size_t i = 0; i < common; ++i) {
    // The low byte decides first, so this is not the order of the character values: U+0100 (bytes
    // 00 01) sorts before U+0041 (bytes 41 00).
    const auto x = static_cast<uint16_t>(a.name[i]);
    const auto y = static_cast<uint16_t>(b.name[i]);
    if ((x & 0xFF) != (y & 0xFF)) return (x & 0xFF) < (y & 0xFF);
    if ((x >> 8) != (y >> 8)) return (x >> 8) < (y >> 8);
  }
  return a.name.size() < b.name.size();
}

// The entries of `storage`, in digest order.
uint32_t ListEntries(IStorage* storage, std::vector<Entry>* entries) {
  ComPtr<IEnumSTATSTG> enumerator;
  HRESULT result = storage->EnumElements(0, nullptr, 0, enumerator.GetAddressOf());
  if (FAILED(result)) return static_cast<uint32_t>(result);
  while (true) {
    STATSTG stat{};
    ULONG fetched = 0;
    result = enumerator->Next(1, &stat, &fetched);
    if (FAILED(result)) return static_cast<uint32_t>(result);
    if (result != S_OK || fetched != 1) break;
    // Next allocates the name for the caller, and the owner frees it on every path. An entry
    // without a name is left out.
    platform::UniqueTaskString name(stat.pwcsName);
    if (name) entries->push_back({name.get(), stat.type});
  }
  // Enumeration promises no particular order, while the digest depends on it.
  std::sort(entries->begin(), entries->end(), ComesBefore);
  return 0;
}

// Reads a stream to its end, handing each piece to `sink`. `limit` bounds the
// total (0: none); a longer stream fails with TRUST_E_BAD_DIGEST.
template <typename Sink>
uint32_t ReadStream(IStorage* storage, const wchar_t* name, ULONG limit, Sink sink) {
  // A nonzero answer from `sink` stops the reading and becomes the result. Compound files require
  // exclusive sharing for streams and nested storages, so a stream must be released before it is
  // opened again; here that happens on return.
  ComPtr<IStream> stream;
  HRESULT result = storage->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                       stream.GetAddressOf());
  if (FAILED(result)) return static_cast<uint32_t>(result);
  std::vector<uint8_t> buffer(kReadChunk);
  uint64_t total = 0;
  while (true) {
    ULONG read = 0;
    result = stream->Read(buffer.data(), kReadChunk, &read);
    if (FAILED(result)) return static_cast<uint32_t>(result);
    // Zero bytes mark the end; a short read alone does not.
    if (read == 0) break;
    total += read;
    // Checked before the sink sees the piece, so the sink never gets more than `limit` bytes. With
    // 1 << 20 and full chunks of 1 << 16, sixteen chunks pass and a seventeenth fails.
    if (limit != 0 && total > limit) return kBadDigest;
    if (const uint32_t error = sink(buffer.data(), read)) return error;
  }
  return 0;
}

// Feeds the contents of the entries to the hash, depth first, and then the class identifier of the
// storage itself. Names are not hashed; they only set the order. After an error the hasher holds a
// partial state and must be dropped.
uint32_t HashStorage(IStorage* storage, int depth, Hasher* hasher) {
  // The root is depth 0, so a storage at depth 16 is still read and one at 17 fails.
  if (depth > kMaxStorageDepth) return kBadDigest;
  std::vector<Entry> entries;
  if (const uint32_t error = ListEntries(storage, &entries)) return error;
  for (const Entry& entry : entries) {
    // The signature cannot cover itself, and ComputeMsiContentDigest has already hashed the
    // extended stream. Only the root's streams are left out: one with the same name in a nested
    // storage is hashed like any other.
    if (depth == 0 && (entry.name == kSignatureStream || entry.name == kSignatureExStream)) {
      continue;
    }
    if (entry.type == STGTY_STREAM) {
      const uint32_t error = ReadStream(
          storage, entry.name.c_str(), 0,
          [hasher](const uint8_t* bytes, ULONG size) { return hasher->Add(bytes, size); });
      if (error) return error;
    } else if (entry.type == STGTY_STORAGE) {
      ComPtr<IStorage> child;
      const HRESULT result =
          storage->OpenStorage(entry.name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                               nullptr, 0, child.GetAddressOf());
      if (FAILED(result)) return static_cast<uint32_t>(result);
      if (const uint32_t error = HashStorage(child.Get(), depth + 1, hasher)) return error;
    }
  }
  // STATFLAG_NONAME keeps Stat from allocating a name that would have to be freed here.
  STATSTG self{};
  const HRESULT result = storage->Stat(&self, STATFLAG_NONAME);
  if (FAILED(result)) return static_cast<uint32_t>(result);
  return hasher->Add(&self.clsid, sizeof(self.clsid));
}

// ---- A small DER reader for SpcIndirectDataContent -----------------------------

// The bytes still to read.
struct Der {
  // A view that owns nothing: the buffer must outlive it and every view taken from it.
  const uint8_t* data;
  size_t size;

  // Takes one element with tag `tag` off the front; its contents in `*value`.
  bool Take(uint8_t tag, Der* value) {
    // On failure neither this view nor `*value` has changed.
    if (size < 2 || data[0] != tag) return false;
    size_t length = data[1];
    size_t header = 2;
    // With the high bit set, the low seven bits count the length octets that follow: 82 01 2C
    // means two octets, length 0x012C = 300, header 4. A count of 0 (the indefinite form, not
    // allowed in DER) is refused, and at most four octets keep the length within 32 bits.
    if (length & 0x80) {
      const size_t count = length & 0x7F;
      if (count == 0 || count > 4 || size < 2 + count) return false;
      length = 0;
      for (size_t i = 0; i < count; ++i) length = length << 8 | data[2 + i];
      header += count;
    }
    // `header` is at most `size` after the checks above, so the subtraction cannot wrap, whereas
    // `header + length` could overflow a 32-bit size_t.
    if (length > size - header) return false;
    *value = Der{data + header, length};
    data += header + length;
    size -= header + length;
    return true;
  }
  bool Equals(const uint8_t* bytes, size_t count) const {
    return size == count && std::memcmp(data, bytes, count) == 0;
  }
};

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kObjectId = 0x06;

// From the content of the signed message: the contents octets of the
// SpcIndirectDataContent SEQUENCE (what the message digest covers), its
// digest algorithm and its digest. The content may come as the SEQUENCE or
// wrapped in an OCTET STRING.
bool ParseIndirectData(Der content, Der* hashed, MsiDigestAlgorithm* algorithm, Der* digest) {
  // Take consumes what it reads, so the wrapper is tried on a copy; `content` stays whole if it is
  // no OCTET STRING or if bytes follow it.
  Der wrapped{};
  Der copy = content;
  if (copy.Take(kOctetString, &wrapped) && copy.size == 0) content = wrapped;
  Der indirect{};
  if (!content.Take(kSequence, &indirect) || content.size != 0) return false;
  *hashed = indirect;
  Der data{};
  Der digest_info{};
  // These calls advance `indirect` only; `*hashed` was copied before and still spans all the
  // contents. The first element is stepped over unread.
  if (!indirect.Take(kSequence, &data) || !indirect.Take(kSequence, &digest_info)) return false;
  Der algorithm_id{};
  Der oid{};
  if (!digest_info.Take(kSequence, &algorithm_id) || !algorithm_id.Take(kObjectId, &oid)) {
    return false;
  }
  if (oid.Equals(kSha1OidDer, sizeof(kSha1OidDer))) {
    *algorithm = MsiDigestAlgorithm::kSha1;
  } else if (oid.Equals(kSha256OidDer, sizeof(kSha256OidDer))) {
    *algorithm = MsiDigestAlgorithm::kSha256;
  } else {
    return false;
  }
  return digest_info.Take(kOctetString, digest) && digest_info.size == 0;
}

// A message parameter into `*bytes`.
uint32_t MessageParameter(HCRYPTMSG message, DWORD parameter, DWORD index,
                          std::vector<uint8_t>* bytes) {
  // The first call, without a buffer, asks for the size. The second may report fewer bytes than
  // that, hence the final resize.
  DWORD size = 0;
  if (!::CryptMsgGetParam(message, parameter, index, nullptr, &size)) return ::GetLastError();
  bytes->assign(size, 0);
  if (!::CryptMsgGetParam(message, parameter, index, bytes->data(), &size)) {
    return ::GetLastError();
  }
  bytes->resize(size);
  return 0;
}

// Null and every algorithm other than these two answer false and leave `*algorithm` alone.
bool AlgorithmOfOid(const char* oid, MsiDigestAlgorithm* algorithm) {
  if (!oid) return false;
  if (std::strcmp(oid, kSha1Oid) == 0) {
    *algorithm = MsiDigestAlgorithm::kSha1;
  } else if (std::strcmp(oid, kSha256Oid) == 0) {
    *algorithm = MsiDigestAlgorithm::kSha256;
  } else {
    return false;
  }
  return true;
}

// Hashes one buffer in a single go.
uint32_t Digest(MsiDigestAlgorithm algorithm, const uint8_t* bytes, size_t size,
                std::vector<uint8_t>* digest) {
  Hasher hasher;
  if (const uint32_t error = hasher.Start(algorithm)) return error;
  if (const uint32_t error = hasher.Add(bytes, static_cast<ULONG>(size))) return error;
  return hasher.Finish(digest);
}

// The signer's message digest attribute equals the digest of `hashed`.
uint32_t CheckMessageDigest(HCRYPTMSG message, const Der& hashed) {
  // The decoded structure points into this buffer, so the buffer must live as long as `info` and
  // `signed_digest` are used.
  std::vector<uint8_t> info_bytes;
  if (const uint32_t error = MessageParameter(message, CMSG_SIGNER_INFO_PARAM, 0, &info_bytes)) {
    return error;
  }
  const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(info_bytes.data());
  MsiDigestAlgorithm algorithm{};
  // This is the signer's own hash algorithm; it need not be the one named in the indirect data,
  // which applies to the package content.
  if (!AlgorithmOfOid(info->HashAlgorithm.pszObjId, &algorithm)) return kBadDigest;
  const CRYPT_DATA_BLOB* signed_digest = nullptr;
  for (DWORD i = 0; i < info->AuthAttrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& attribute = info->AuthAttrs.rgAttr[i];
    if (std::strcmp(attribute.pszObjId, szOID_PKCS_9_MESSAGE_DIGEST) != 0) continue;
    // A second attribute or a second value is refused, so the result never depends on which one is
    // picked.
    if (signed_digest || attribute.cValue != 1) return kBadDigest;
    signed_digest = &attribute.rgValue[0];
  }
  // Without this attribute nothing would tie the signed attributes to the content.
  if (!signed_digest) return kBadDigest;
  Der value{signed_digest->pbData, signed_digest->cbData};
  Der octets{};
  if (!value.Take(kOctetString, &octets) || value.size != 0) return kBadDigest;
  std::vector<uint8_t> digest;
  // PKCS #7 digests the contents octets only, without the tag and length of the SEQUENCE, which is
  // what `hashed` spans.
  if (const uint32_t error = Digest(algorithm, hashed.data, hashed.size, &digest)) return error;
  return octets.Equals(digest.data(), digest.size()) ? 0 : kBadDigest;
}

}  // namespace

uint32_t ComputeMsiContentDigest(IStorage* root, MsiDigestAlgorithm algorithm,
                                 std::vector<uint8_t>* digest) {
  Hasher hasher;
  if (const uint32_t error = hasher.Start(algorithm)) return error;
  // The metadata digest of the extended signature, when there is one, leads.
  const uint32_t extended =
      ReadStream(root, kSignatureExStream, kMaxSignatureSize,
                 [&hasher](const uint8_t* bytes, ULONG size) { return hasher.Add(bytes, size); });
  // A missing stream just means there is no extended signature; the hash then starts with the
  // entries of the root. Other errors end the computation.
  if (extended && extended != static_cast<uint32_t>(STG_E_FILENOTFOUND)) return extended;
  if (const uint32_t error = HashStorage(root, 0, &hasher)) return error;
  return hasher.Finish(digest);
}

// `*failure` is set to the name of a stage before that stage runs and cleared only at the end, so
// any early return leaves the stage that failed. `signer` must not be null, as its certificate
// info is read.
uint32_t CheckMsiSignedContent(const std::wstring& path, PCCERT_CONTEXT signer,
                               std::wstring* failure) {
  *failure = L"signature";
  // Others are denied writing while `root` is open, which lasts until the return, so the signature
  // and the content hashed later belong to the same state of the file.
  ComPtr<IStorage> root;
  HRESULT result = ::StgOpenStorageEx(path.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE,
                                      STGFMT_STORAGE, 0, nullptr, nullptr, IID_IStorage,
                                      reinterpret_cast<void**>(root.GetAddressOf()));
  if (FAILED(result)) return static_cast<uint32_t>(result);

  std::vector<uint8_t> signature;
  const uint32_t read = ReadStream(root.Get(), kSignatureStream, kMaxSignatureSize,
                                   [&signature](const uint8_t* bytes, ULONG size) {
                                     signature.insert(signature.end(), bytes, bytes + size);
                                     return 0u;
                                   });
  // An unsigned package gets its own code, apart from one whose signature does not match.
  if (read == static_cast<uint32_t>(STG_E_FILENOTFOUND)) return kNoSignature;
  if (read) return read;

  // Message type 0 lets the decoder take the type from the message itself; it is checked below.
  UniqueCryptMessage message(::CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                    /*dwFlags=*/0, /*dwMsgType=*/0,
                                                    /*hCryptProv=*/0, nullptr, nullptr));
  if (!message) return ::GetLastError();
  if (!::CryptMsgUpdate(message.get(), signature.data(), static_cast<DWORD>(signature.size()),
                        /*fFinal=*/TRUE)) {
    return kBadDigest;
  }
  DWORD type = 0;
  DWORD size = sizeof(type);
  if (!::CryptMsgGetParam(message.get(), CMSG_TYPE_PARAM, 0, &type, &size) || type != CMSG_SIGNED) {
    return kBadDigest;
  }
  DWORD signers = 0;
  size = sizeof(signers);
  // With exactly one signer, index 0 in CheckMessageDigest is the signer whose signature is
  // verified here.
  if (!::CryptMsgGetParam(message.get(), CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size) ||
      signers != 1) {
    return kBadDigest;
  }
  std::vector<uint8_t> content_type;
  // The type arrives as a null-terminated string; strnlen keeps the search for its end inside the
  // buffer.
  if (MessageParameter(message.get(), CMSG_INNER_CONTENT_TYPE_PARAM, 0, &content_type) != 0 ||
      std::string_view(reinterpret_cast<const char*>(content_type.data()),
                       ::strnlen(reinterpret_cast<const char*>(content_type.data()),
                                 content_type.size())) != kSpcIndirectDataOid) {
    return kBadDigest;
  }

  // The signer's signature over its attributes, with the certificate judged
  // by the caller.
  *failure = L"signer";
  // The certificate info gives the issuer and serial number that select the signer, and the public
  // key. A certificate that does not belong to the message's signer fails here.
  if (!::CryptMsgControl(message.get(), /*dwFlags=*/0, CMSG_CTRL_VERIFY_SIGNATURE,
                         signer->pCertInfo)) {
    return kBadDigest;
  }

  std::vector<uint8_t> content;
  if (const uint32_t error = MessageParameter(message.get(), CMSG_CONTENT_PARAM, 0, &content)) {
    return error;
  }
  // Both become views into `content`, which must stay unchanged until the last comparison.
  Der hashed{};
  Der signed_digest{};
  MsiDigestAlgorithm algorithm{};
  *failure = L"signature";
  if (!ParseIndirectData(Der{content.data(), content.size()}, &hashed, &algorithm,
                         &signed_digest)) {
    return kBadDigest;
  }
  // Must pass before `signed_digest` counts for anything: up to here the signature is verified
  // over the attributes only, not over the indirect data.
  if (const uint32_t error = CheckMessageDigest(message.get(), hashed)) return error;

  *failure = L"digest";
  std::vector<uint8_t> digest;
  if (const uint32_t error = ComputeMsiContentDigest(root.Get(), algorithm, &digest)) {
    return error;
  }
  // Equals compares the lengths too, so a shortened digest does not match.
  if (!signed_digest.Equals(digest.data(), digest.size())) return kBadDigest;
  failure->clear();
  return 0;
}

}  // namespace veloxa
