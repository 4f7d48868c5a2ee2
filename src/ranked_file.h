// The file format of a ranked candidate set, free of R: a header of fixed
// size, the candidates' names, then the two rank arrays, each starting on a
// 4096-byte boundary so that a mapping of the file can hand them out in
// place. Every number is little-endian and of a fixed width, so a file
// written on one machine reads on any other.
//
//   offset  bytes  field
//        0      8  magic "TAVUSET\0"
//        8      4  format version (1)
//       12      4  rule on missing values: 0 by position, 1 complete cases
//       16      4  bytes per stored rank: 4 (twice the rank, as a whole
//                  number) or 8 (the rank as a double)
//       20      4  0
//       24      8  n, the length of every candidate
//       32      8  p, the number of candidates
//       40      8  offset of the names
//       48      8  bytes of the names (0: the candidates are unnamed)
//       56      8  offset of the ranks of the candidates
//       64      8  offset of the ranks of their magnitudes
//       72      8  offset of the table of missing rows
//       80      8  bytes of that table (0 under the position rule)
//       88      8  the size of the whole file
//       96      8  0
//      104      8  FNV-1a hash (64 bits) of the 104 bytes before it
//
// The names are p records of a 4-byte length and that many bytes of UTF-8;
// the length 0xffffffff stands for NA. Each rank array holds n * p ranks,
// candidate after candidate. Under the complete-case rule (where n < 2^31)
// the table of missing rows follows the magnitudes: for each candidate a
// 4-byte count and that many 4-byte row numbers (from 1, increasing), the
// rows where it is NA or NaN.

#ifndef TAVU_RANKED_FILE_H
#define TAVU_RANKED_FILE_H

#include <cstdint>
#include <cstring>
#include <string>

namespace tavu {
namespace rankedfile {

const char kMagic[8] = {'T', 'A', 'V', 'U', 'S', 'E', 'T', '\0'};
const std::uint32_t kVersion = 1;
const std::uint64_t kHeaderBytes = 112;
const std::uint64_t kAlign = 4096;
const std::uint32_t kNoName = 0xffffffffu;

struct Header {
  std::uint32_t version = kVersion;
  std::uint32_t na = 0;
  std::uint32_t rankBytes = 4;
  std::uint64_t n = 0, p = 0;
  std::uint64_t namesOffset = kHeaderBytes, namesBytes = 0;
  std::uint64_t ranksOffset = 0, magnitudesOffset = 0;
  std::uint64_t missingOffset = 0, missingBytes = 0, fileBytes = 0;
};

inline std::uint64_t fnv1a(const unsigned char* b, std::size_t len) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < len; ++i) {
    h ^= b[i];
    h *= 1099511628211ull;
  }
  return h;
}

inline void put32(unsigned char* b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = (unsigned char)(v >> (8 * i));
}
inline void put64(unsigned char* b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[i] = (unsigned char)(v >> (8 * i));
}
inline std::uint32_t get32(const unsigned char* b) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}
inline std::uint64_t get64(const unsigned char* b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

inline std::uint64_t alignUp(std::uint64_t x) {
  return (x + kAlign - 1) / kAlign * kAlign;
}

// a * b, false where it does not fit in 64 bits.
inline bool mulFits(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  if (a != 0 && b > UINT64_MAX / a) return false;
  *out = a * b;
  return true;
}

// Sets the offsets and the file size of a header whose n, p, rankBytes,
// namesBytes and missingBytes are set; false when the file would not fit in
// 64 bits.
inline bool layout(Header* h) {
  std::uint64_t cells, bytes;
  if (!mulFits(h->n, h->p, &cells) || !mulFits(cells, h->rankBytes, &bytes))
    return false;
  if (bytes > UINT64_MAX / 8 || h->namesBytes > UINT64_MAX / 8 ||
      h->missingBytes > UINT64_MAX / 8)
    return false;
  h->namesOffset = kHeaderBytes;
  h->ranksOffset = alignUp(kHeaderBytes + h->namesBytes);
  h->magnitudesOffset = alignUp(h->ranksOffset + bytes);
  h->missingOffset = h->magnitudesOffset + bytes;
  h->fileBytes = h->missingOffset + h->missingBytes;
  return true;
}

inline void encode(const Header& h, unsigned char* b) {
  std::memset(b, 0, kHeaderBytes);
  std::memcpy(b, kMagic, 8);
  put32(b + 8, h.version);
  put32(b + 12, h.na);
  put32(b + 16, h.rankBytes);
  put64(b + 24, h.n);
  put64(b + 32, h.p);
  put64(b + 40, h.namesOffset);
  put64(b + 48, h.namesBytes);
  put64(b + 56, h.ranksOffset);
  put64(b + 64, h.magnitudesOffset);
  put64(b + 72, h.missingOffset);
  put64(b + 80, h.missingBytes);
  put64(b + 88, h.fileBytes);
  put64(b + 104, fnv1a(b, 104));
}

// Reads the header of a file of `size` bytes starting with the bytes `b`
// (at least kHeaderBytes of them when size allows). An empty string when
// it checks out against itself and the file's size, else what is wrong.
inline std::string decode(const unsigned char* b, std::uint64_t size,
                          Header* h) {
  if (size < kHeaderBytes || std::memcmp(b, kMagic, 8) != 0)
    return "is not a ranked candidate set";
  h->version = get32(b + 8);
  if (h->version != kVersion)
    return "is a ranked candidate set of format version " +
           std::to_string(h->version) + ", and this TAVU reads version " +
           std::to_string(kVersion);
  if (get64(b + 104) != fnv1a(b, 104))
    return "has a damaged header (its checksum does not match)";
  h->na = get32(b + 12);
  h->rankBytes = get32(b + 16);
  h->n = get64(b + 24);
  h->p = get64(b + 32);
  h->namesBytes = get64(b + 48);
  h->missingBytes = get64(b + 80);
  Header expect = *h;
  if (h->na > 1 || (h->rankBytes != 4 && h->rankBytes != 8) ||
      (h->rankBytes == 4 && h->n >= (std::uint64_t(1) << 31)) ||
      (h->na == 1 ? h->rankBytes != 4 || h->missingBytes / 4 < h->p
                  : h->missingBytes != 0) ||
      get32(b + 20) != 0 || get64(b + 96) != 0 || !layout(&expect) ||
      get64(b + 40) != expect.namesOffset ||
      get64(b + 56) != expect.ranksOffset ||
      get64(b + 64) != expect.magnitudesOffset ||
      get64(b + 72) != expect.missingOffset ||
      get64(b + 88) != expect.fileBytes)
    return "has a header whose fields do not fit each other";
  *h = expect;
  if (size < h->fileBytes)
    return "is truncated (" + std::to_string(size) + " bytes, expected " +
           std::to_string(h->fileBytes) + ")";
  if (size > h->fileBytes)
    return "is longer than its header says (" + std::to_string(size) +
           " bytes, expected " + std::to_string(h->fileBytes) + ")";
  return std::string();
}

}  // namespace rankedfile
}  // namespace tavu

#endif  // TAVU_RANKED_FILE_H
