// Ranked candidate sets in files (ranked_file.h gives the format): the
// routine that lays out a file's header and names for the R code that writes
// it, and the routine that maps a file back. A mapped set's rank arrays are
// R integer (or double) vectors whose data are the pages of the file itself
// (ALTREP), so that a set larger than memory is scored from the page cache
// and nothing is copied into R's heap. The mapping is private: a write
// through such a vector changes this process's copy of a page, never the
// file. Where memory mapping is not available (or the machine is not
// little-endian) the arrays are read into ordinary vectors instead.

#include "ranked_file.h"

#include <Rcpp.h>
// After Rcpp.h, which brings the R types that this header needs.
#include <R_ext/Altrep.h>

#include <cerrno>
#include <cstdio>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define TAVU_MAP_FILES 1
#endif

#include "routines.h"

namespace {

namespace rf = tavu::rankedfile;

bool littleEndian() {
  const std::uint32_t one = 1;
  unsigned char b;
  std::memcpy(&b, &one, 1);
  return b == 1;
}

// ---------------------------------------------------------------------------
// Writing

std::uint64_t wholeCount(SEXP x, const char* what) {
  const double v = Rcpp::as<double>(x);
  if (!(v >= 0 && v < 9007199254740992.0) || v != double(std::uint64_t(v)))
    Rcpp::stop("'%s' must be a whole number of at least 0", what);
  return std::uint64_t(v);
}

}  // namespace

SEXP TAVU_rankedFileLayout(SEXP nSEXP, SEXP pSEXP, SEXP naSEXP,
                           SEXP rankBytesSEXP, SEXP names,
                           SEXP missingBytesSEXP) {
  BEGIN_RCPP
  rf::Header h;
  h.n = wholeCount(nSEXP, "n");
  h.p = wholeCount(pSEXP, "p");
  h.na = std::uint32_t(wholeCount(naSEXP, "na"));
  h.rankBytes = std::uint32_t(wholeCount(rankBytesSEXP, "rankBytes"));
  h.missingBytes = wholeCount(missingBytesSEXP, "missingBytes");
  if (h.na > 1 || (h.rankBytes != 4 && h.rankBytes != 8))
    Rcpp::stop("unknown rule or rank width");
  const bool named = names != R_NilValue;
  if (named &&
      (TYPEOF(names) != STRSXP || std::uint64_t(XLENGTH(names)) != h.p))
    Rcpp::stop("'names' must be a character vector of one name a candidate");
  // The UTF-8 bytes of each name; R_alloc'd strings live until the call ends.
  std::uint64_t bytes = 0;
  if (named)
    for (R_xlen_t j = 0; j < XLENGTH(names); ++j) {
      SEXP s = STRING_ELT(names, j);
      bytes += 4;
      if (s != NA_STRING) bytes += std::strlen(Rf_translateCharUTF8(s));
    }
  h.namesBytes = bytes;
  if (!rf::layout(&h)) Rcpp::stop("the set is too large for one file");
  // The header, the names and the padding up to the ranks.
  Rcpp::RawVector prefix(Rcpp::no_init(R_xlen_t(h.ranksOffset)));
  unsigned char* b = RAW(prefix);
  std::memset(b, 0, h.ranksOffset);
  rf::encode(h, b);
  unsigned char* at = b + rf::kHeaderBytes;
  if (named)
    for (R_xlen_t j = 0; j < XLENGTH(names); ++j) {
      SEXP s = STRING_ELT(names, j);
      if (s == NA_STRING) {
        rf::put32(at, rf::kNoName);
        at += 4;
        continue;
      }
      const char* c = Rf_translateCharUTF8(s);
      const std::size_t len = std::strlen(c);
      rf::put32(at, std::uint32_t(len));
      std::memcpy(at + 4, c, len);
      at += 4 + len;
    }
  return Rcpp::List::create(
      Rcpp::Named("prefix") = prefix,
      Rcpp::Named("ranksOffset") = double(h.ranksOffset),
      Rcpp::Named("magnitudesOffset") = double(h.magnitudesOffset),
      Rcpp::Named("missingOffset") = double(h.missingOffset),
      Rcpp::Named("fileBytes") = double(h.fileBytes));
  END_RCPP
}

namespace {

// ---------------------------------------------------------------------------
// Mapping

struct Mapping {
  void* base;
  std::size_t bytes;
};

void unmap(SEXP xp) {
  Mapping* m = static_cast<Mapping*>(R_ExternalPtrAddr(xp));
  if (!m) return;
#ifdef TAVU_MAP_FILES
  if (m->base) munmap(m->base, m->bytes);
#endif
  delete m;
  R_ClearExternalPtr(xp);
}

R_altrep_class_t mappedIntegers, mappedDoubles;

// data1: the external pointer of the mapping; data2: a double vector of the
// array's byte offset in the mapping and its length.
const unsigned char* mappedBase(SEXP x) {
  const Mapping* m =
      static_cast<const Mapping*>(R_ExternalPtrAddr(R_altrep_data1(x)));
  if (!m || !m->base) Rf_error("the mapping of a ranked set file is gone");
  return static_cast<const unsigned char*>(m->base);
}

R_xlen_t mappedLength(SEXP x) { return R_xlen_t(REAL(R_altrep_data2(x))[1]); }

void* mappedData(SEXP x, Rboolean) {
  return const_cast<unsigned char*>(mappedBase(x)) +
         std::size_t(REAL(R_altrep_data2(x))[0]);
}

const void* mappedDataOrNull(SEXP x) { return mappedData(x, FALSE); }

Rboolean mappedInspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" ranks mapped from a file (%.0f values)\n", double(mappedLength(x)));
  return TRUE;
}

void setMethods(R_altrep_class_t c) {
  R_set_altrep_Length_method(c, mappedLength);
  R_set_altrep_Inspect_method(c, mappedInspect);
  R_set_altvec_Dataptr_method(c, mappedData);
  R_set_altvec_Dataptr_or_null_method(c, mappedDataOrNull);
}

// A file opened for reading, closed on every exit.
struct OpenFile {
  explicit OpenFile(const char* path) : fd(-1) {
#ifdef TAVU_MAP_FILES
    fd = open(path, O_RDONLY);
#endif
  }
  ~OpenFile() {
#ifdef TAVU_MAP_FILES
    if (fd >= 0) close(fd);
#endif
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

// What opening a file found: its header, and its whole contents mapped (or
// an error message).
struct Opened {
  char error[256];
  rf::Header header;
  void* base;
};

void say(Opened* o, const std::string& what) {
  std::snprintf(o->error, sizeof o->error, "%s", what.c_str());
}

// Fills *o; o->error is empty when the file checks out and is mapped.
void openSet(const char* path, Opened* o) {
  o->error[0] = '\0';
  o->base = nullptr;
#ifdef TAVU_MAP_FILES
  OpenFile f(path);
  if (f.fd < 0)
    return say(o,
               std::string("cannot be opened (") + std::strerror(errno) + ")");
  struct stat st;
  if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return say(o, "is not a regular file");
  unsigned char head[rf::kHeaderBytes];
  std::memset(head, 0, sizeof head);
  const ssize_t got = pread(f.fd, head, sizeof head, 0);
  if (got < 0)
    return say(o, std::string("cannot be read (") + std::strerror(errno) + ")");
  // A file too short for a header is judged by what could be read.
  const std::uint64_t size = std::uint64_t(got) < rf::kHeaderBytes
                                 ? std::uint64_t(got)
                                 : std::uint64_t(st.st_size);
  const std::string bad = rf::decode(head, size, &o->header);
  if (!bad.empty()) return say(o, bad);
  if (o->header.fileBytes > std::uint64_t(SIZE_MAX))
    return say(o, "is too large to map on this machine");
  void* p = mmap(nullptr, std::size_t(o->header.fileBytes),
                 PROT_READ | PROT_WRITE, MAP_PRIVATE, f.fd, 0);
  if (p == MAP_FAILED)
    return say(o,
               std::string("cannot be mapped (") + std::strerror(errno) + ")");
  o->base = p;
#else
  (void)path;
  say(o, "cannot be mapped on this platform");
#endif
}

// The names of a mapped set; *damaged says whether the table is damaged.
SEXP namesOf(const unsigned char* b, const rf::Header& h, bool* damaged) {
  *damaged = false;
  if (h.namesBytes == 0) return R_NilValue;
  SEXP names = PROTECT(Rf_allocVector(STRSXP, R_xlen_t(h.p)));
  const unsigned char* at = b + h.namesOffset;
  const unsigned char* end = at + h.namesBytes;
  for (R_xlen_t j = 0; j < R_xlen_t(h.p); ++j) {
    if (end - at < 4) {
      *damaged = true;
      UNPROTECT(1);
      return R_NilValue;
    }
    const std::uint32_t len = rf::get32(at);
    at += 4;
    if (len == rf::kNoName) {
      SET_STRING_ELT(names, j, NA_STRING);
      continue;
    }
    if (std::uint64_t(end - at) < len || std::memchr(at, 0, len) != nullptr) {
      *damaged = true;
      UNPROTECT(1);
      return R_NilValue;
    }
    SET_STRING_ELT(
        names, j,
        Rf_mkCharLenCE(reinterpret_cast<const char*>(at), int(len), CE_UTF8));
    at += len;
  }
  if (at != end) *damaged = true;
  UNPROTECT(1);
  return names;
}

// The rows each candidate misses, under the complete-case rule; NULL with
// *damaged set when the table does not check out.
SEXP missingOf(const unsigned char* b, const rf::Header& h, bool* damaged) {
  *damaged = false;
  if (h.na != 1) return R_NilValue;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, R_xlen_t(h.p)));
  const unsigned char* at = b + h.missingOffset;
  const unsigned char* end = at + h.missingBytes;
  for (R_xlen_t j = 0; j < R_xlen_t(h.p); ++j) {
    const std::uint32_t count = end - at >= 4 ? rf::get32(at) : 0xffffffffu;
    if (end - at < 4 || count > h.n ||
        std::uint64_t(end - at - 4) / 4 < count) {
      *damaged = true;
      UNPROTECT(1);
      return R_NilValue;
    }
    at += 4;
    SEXP rows = Rf_allocVector(INTSXP, R_xlen_t(count));
    SET_VECTOR_ELT(out, j, rows);
    int* r = INTEGER(rows);
    std::uint32_t last = 0;
    for (std::uint32_t i = 0; i < count; ++i, at += 4) {
      const std::uint32_t row = rf::get32(at);
      if (row <= last || row > h.n) {
        *damaged = true;
        UNPROTECT(1);
        return R_NilValue;
      }
      r[i] = int(row);
      last = row;
    }
  }
  if (at != end) *damaged = true;
  UNPROTECT(1);
  return out;
}

SEXP mappedArray(SEXP mapping, const rf::Header& h, std::uint64_t offset) {
  SEXP where = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(where)[0] = double(offset);
  REAL(where)[1] = double(h.n * h.p);
  SEXP out = R_new_altrep(h.rankBytes == 4 ? mappedIntegers : mappedDoubles,
                          mapping, where);
  UNPROTECT(1);
  return out;
}

}  // namespace

SEXP TAVU_mapRankedFile(SEXP pathSEXP) {
  if (TYPEOF(pathSEXP) != STRSXP || XLENGTH(pathSEXP) != 1 ||
      STRING_ELT(pathSEXP, 0) == NA_STRING)
    Rf_error("'file' must be one file name");
  char path[4096];
  std::snprintf(path, sizeof path, "%s",
                R_ExpandFileName(Rf_translateChar(STRING_ELT(pathSEXP, 0))));
  if (!littleEndian())
    Rf_error("'%s' cannot be mapped on a big-endian machine", path);
  // openSet() leaves no C++ object alive behind it, so an R error may
  // follow.
  Opened o;
  openSet(path, &o);
  if (o.error[0]) Rf_error("'%s' %s", path, o.error);
  const rf::Header h = o.header;
  void* base = o.base;
  // From here the mapping belongs to R, which unmaps it when the last vector
  // that reads it is collected.
  Mapping* m = new Mapping{base, std::size_t(h.fileBytes)};
  SEXP mapping = PROTECT(R_MakeExternalPtr(m, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(mapping, unmap, FALSE);
  bool damaged;
  SEXP names =
      PROTECT(namesOf(static_cast<const unsigned char*>(base), h, &damaged));
  if (damaged) Rf_error("'%s' has a damaged name table", path);
  SEXP missing =
      PROTECT(missingOf(static_cast<const unsigned char*>(base), h, &damaged));
  if (damaged) Rf_error("'%s' has a damaged table of missing rows", path);
  const char* fields[] = {"n",     "p",          "na",      "names",
                          "ranks", "magnitudes", "missing", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, fields));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(double(h.n)));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(double(h.p)));
  SET_VECTOR_ELT(out, 2, Rf_mkString(h.na == 0 ? "position" : "complete"));
  SET_VECTOR_ELT(out, 3, names);
  SET_VECTOR_ELT(out, 4, mappedArray(mapping, h, h.ranksOffset));
  SET_VECTOR_ELT(out, 5, mappedArray(mapping, h, h.magnitudesOffset));
  SET_VECTOR_ELT(out, 6, missing);
  UNPROTECT(4);
  return out;
}

namespace tavu {

void registerMappedClasses(DllInfo* dll) {
  mappedIntegers = R_make_altinteger_class("mapped_ranks_int", "TAVU", dll);
  mappedDoubles = R_make_altreal_class("mapped_ranks_real", "TAVU", dll);
  setMethods(mappedIntegers);
  setMethods(mappedDoubles);
}

}  // namespace tavu
