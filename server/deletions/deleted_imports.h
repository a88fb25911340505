// Imports whose albums a deletion took away: after the library changed, finished jobs whose album
// folder a finished deletion emptied are marked "deleted".
#pragma once

namespace groovance::deletes {

// Marks finished imports ("in_library", "needs_review") whose album folders a finished deletion
// emptied as "deleted" ("Deleted from your library"). A music folder that cannot be read proves
// nothing. REQUIRES: no lock held.
void markDeleted();

// After the library changed (at start and after every deletion run): re-reads the library
// folders, then brings the jobs up to date with deletions.
void libraryChanged();

}  // namespace groovance::deletes
