// Command wrappers of the image commands on a sealed resource: resource_image_preview answers a PNG
// rendition of at most 2048 × 2048 as raw bytes, resource_copy_image puts the full image on the host's
// clipboard. Both take the resource with take_resource_for_import (the only moment `ResourceFiles` is
// locked) and decode, scale, encode and write the clipboard on the blocking pool with no lock held.
// Called by the dispatch table on the task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply resource_image_preview(commands::CommandCall& call);
// A refused clipboard write is logged and answered "ui/unavailable" "Image clipboard is unavailable".
shell::Reply resource_copy_image(commands::CommandCall& call);

}  // namespace qm::commands
