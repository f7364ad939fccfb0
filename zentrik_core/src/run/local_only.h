// Engines that may be measured here but whose results may not leave the machine, because of the
// licence under which their runtime is used; and the shared view of a result record without them.
#pragma once

#include <string>
#include <vector>

#include "json/json.h"
#include "suite/target.h"

namespace zentrik {

struct LocalOnlyEngine {
  std::string id;
  std::string ep;  // execution provider name
  std::string name;
  std::string licenseTitle;
  std::string licenseLink;
};

// The table of local-only engines.
const std::vector<LocalOnlyEngine>& localOnlyEngines();

// The local-only engine of a target: by its execution provider, or by a key that is the engine
// id and the role joined by "-" ("trt-rtx-gpu"), alone or followed by "-" and more.
const LocalOnlyEngine* localOnlyOf(const Target& target);

// The local-only engine of a target id (any value, in its text form): the engine whose id and
// "-" begin the text after the first ":".
const LocalOnlyEngine* localOnlyOfId(const Json& id);

// True when some element of the record's "targets" is a map whose "id" is local-only.
bool hasLocalOnly(const Json& record);

// The record as it may be shared: without local-only targets and entries, with the scores and
// comparability computed without them. The record itself when there is nothing to hide.
Json sharedView(const Json& record);

}  // namespace zentrik
