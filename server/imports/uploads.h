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

// A received file's name made safe as one file name: \ / : and controls become "_", a leading run
// of dots one "_", invalid UTF-8 bytes U+FFFD; the last 180 characters are kept, and fewer when
// the name and ".part" would not fit in 255 bytes.
[[nodiscard]] std::string cleanName(std::string_view name);

// The folders of an `add` job's file below its stage folder, from the client's `dir`: each part
// cleaned like a name, trimmed (a leading run of dots the trim bares becomes "_" too), at most 100
// characters and 255 bytes, the import side's file names ("crate.json", "crate.failed",
// "result.json", in any case) given a leading "_", empty parts dropped, the last four kept.
[[nodiscard]] std::vector<std::string> folderParts(std::string_view dir);

// POST /api/imports.
[[nodiscard]] Result<Answer> startImportRoute(Call& c);
// PUT /api/imports/<id>/file: the body is streamed to "<dest>.part", then renamed. Answers by
// itself, then reads and drops what is left of the body, so a client still sending reads the
// answer rather than a reset connection.
[[nodiscard]] Result<Answer> putFileRoute(Call& c);

}  // namespace groovance::uploads
