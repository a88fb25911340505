// Uploads: creating an import job for a catalogue album, and receiving its files one request at a
// time into the job's stage folder while the job shows its progress.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/core/call.h"
#include "server/imports/jobs.h"

namespace groovance::uploads {

// Starts a job for the album: all its tracks when `tracks` is absent, else those positions in the
// order given; a `fill` job when the library already holds part of the album. Earlier jobs for
// the album in this library are replaced and their files dropped. Refusals: 409 "Already
// importing this album" (being started, or an active job), 409 "The library already has those
// songs", the catalogue's errors. Also used by the Import folder (with no track list).
// Takes the state lock; never holds it during the fetch or file work.
[[nodiscard]] Result<jobs::Job> createJob(const CatID& albumId, const std::optional<std::vector<std::int64_t>>& tracks,
                                          const Library& library);

// The live job with this id of this library while it is receiving files, and a copy of it;
// 404 "That import is over: start it again" otherwise. Takes the state lock.
[[nodiscard]] Result<std::pair<std::shared_ptr<jobs::Job>, jobs::Job>> uploading(const std::string& id,
                                                                                 const Library& library);

// POST /api/imports.
[[nodiscard]] Result<Answer> startImportRoute(Call& c);
// PUT /api/imports/<id>/file: the body is streamed to "<dest>.part", then renamed. Answers by
// itself, then reads and drops what is left of the body, so a client still sending reads the
// answer rather than a reset connection.
[[nodiscard]] Result<Answer> putFileRoute(Call& c);

}  // namespace groovance::uploads
