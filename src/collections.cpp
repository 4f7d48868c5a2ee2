#include "collections.h"

#include <Rinternals.h>

namespace tavu {

namespace {

// Only R's main thread allocates and collects, so the state below needs no
// lock: the hooks waiting for the next collection, whether an object waits
// whose finalizer will run them, and the object held in reserve (preserved
// from collection) for the collection after.
const int kHooksMax = 4;
CollectionHook waiting[kHooksMax];
int nWaiting = 0;
bool pending = false;
SEXP reserve = nullptr;

void addHook(CollectionHook hook) {
  for (int i = 0; i < nWaiting; ++i)
    if (waiting[i] == hook) return;
  if (nWaiting < kHooksMax) waiting[nWaiting++] = hook;
}

void releaseReserve() {
  R_ReleaseObject(reserve);
  reserve = nullptr;
  pending = true;
}

// The finalizer: runs the hooks once each, and lets the reserve go for those
// that want the next collection too.
void atCollection(SEXP) {
  pending = false;
  CollectionHook ran[kHooksMax];
  const int n = nWaiting;
  for (int i = 0; i < n; ++i) ran[i] = waiting[i];
  nWaiting = 0;
  const bool last = reserve == nullptr;
  for (int i = 0; i < n; ++i)
    if (ran[i](last)) addHook(ran[i]);
  if (nWaiting > 0 && reserve) releaseReserve();
}

// A new object whose finalizer runs the hooks: left to the next collection,
// or kept in reserve.
void makeSentinel(bool keep) {
  SEXP sentinel = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizer(sentinel, atCollection);
  if (keep) {
    R_PreserveObject(sentinel);
    reserve = sentinel;
  } else {
    pending = true;
  }
  UNPROTECT(1);
}

}  // namespace

void atNextCollection(CollectionHook hook) {
  addHook(hook);
  if (!pending) {
    if (reserve)
      releaseReserve();
    else
      makeSentinel(false);
  }
  if (!reserve) makeSentinel(true);
}

bool collectionWatched() { return pending; }

}  // namespace tavu
