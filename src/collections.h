// Hooks run at R's garbage collections. Memory kept from one call for the
// next (the scratch of a ranking, the block of a result) is given back by
// the collections that follow, so that an idle session does not hold it.
// What tells of a collection is the finalizer of an object that nothing
// refers to. At most one such object waits at a time, so that a hook runs
// once a collection, and one more is held in reserve for the collection
// after: a finalizer must not make a new one (R may lose a weak reference
// registered while it runs finalizers), so it lets the reserve go instead.
// A call that asks for hooks thus sees the next two collections.

#ifndef TAVU_COLLECTIONS_H
#define TAVU_COLLECTIONS_H

namespace tavu {

// A hook learns whether this is the last collection it will see unless a
// call asks again, and returns whether it wants to see the next one.
typedef bool (*CollectionHook)(bool last);

// Has `hook` run at R's next garbage collection: once, however often it is
// asked for before then. Allocates R objects, so it must not be called
// during a collection (from R's free function of a vector, for one), and
// like R's allocator it must run under Rcpp::unwindProtect or R's own error
// rule.
void atNextCollection(CollectionHook hook);

// Whether the collection under way, or the next one, will run the hooks.
bool collectionWatched();

}  // namespace tavu

#endif  // TAVU_COLLECTIONS_H
