// What the backup and reader sessions do alike: name a call by its path,
// answer it with the armed faults applied, and serve a snapshot's file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "pbs/fixed_index.h"
#include "testing/pbs_fake/datastore.h"
#include "testing/pbs_fake/faults.h"
#include "testing/pbs_fake/handler.h"

namespace vellbrim::pbsfake {

// The call's path without its leading slashes, e.g. "fixed_chunk".
std::string_view CallPath(const Request& req);

// The reply of dispatch, or of the refusal armed for kind instead of it;
// either way held back by the configured delay.
Response AnswerCall(Faults& faults, std::string_view kind,
                    const std::function<Result<Response>()>& dispatch);

// The snapshot file rel (named name) as it is stored: a fixed index, which
// is handed to on_index once it parsed, or a blob.
Result<Response> ArchiveReply(Datastore& ds, const std::string& rel, std::string_view name,
                              const std::function<void(const pbs::FixedIndex&)>& on_index);

}  // namespace vellbrim::pbsfake
