// The web image cache commands: web_image_cache_put (the image as a raw body, its key and type in the
// headers "x-image-key" and "x-image-mime") and web_image_cache_get (argument key; a raw byte reply:
// the type byte and the image, or empty). Called by the dispatch table on the task runtime.
//
// Their bodies run on the blocking pool with the storage executor's failure style but outside the
// storage queue: they take the cache's own lock, never `Db`, so database work does not hold them up.
// The folder is "web-images" in the application's local data folder, resolved under that lock.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply web_image_cache_get(commands::CommandCall& call);
shell::Reply web_image_cache_put(commands::CommandCall& call);

}  // namespace qm::commands
