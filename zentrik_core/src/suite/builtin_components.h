// The documents a build carries for its component store: the component table that names every
// object a slim build downloads (tools/components/components.json) and the workload-pack
// manifest it installs (tools/pack/full-manifest.json), both embedded byte for byte, and the
// NVIDIA library pins of this build's platform taken from the table. The measuring worker needs
// the pins too, which is why they live here and not with the component store.
#pragma once

#include <string_view>

#include "suite/slim_policy.h"

namespace zentrik {

// The component table as recorded: compact JSON {"components": [...], "nvidia": {...}}.
std::string_view builtinComponentDocument();

// The exact bytes of the built-in manifest.json; its SHA-256 is the pin of this build's suite.
std::string_view builtinManifestBytes();

// The pinned NVIDIA files of buildPlatform() in the table's order; empty when the table pins
// none for it. Read from the table once per process.
const NvidiaPins& builtinNvidiaPins();

}  // namespace zentrik
