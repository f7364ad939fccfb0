// The built-in table of marketed NPU peak figures, and the lookup of the row that applies to the
// machine's processor. The runner relates measured peak throughput to that figure.
#pragma once

#include <optional>
#include <string>

#include "json/json.h"

namespace zentrik {

// The rows of the table (a list of maps); empty when the built-in document does not parse.
Json loadSpecs();

// The row for the machine whose system facts are `facts` (only "cpu", the processor's name, is
// read): the one row some token of which matches whole words of the name, when that row is
// verified. None for no match, several matches or an unverified match.
std::optional<Json> lookupSpec(const Json& facts);

// Lower case, "(r)", "(tm)", "™" and "®" removed, every run of characters outside a-z and 0-9
// made one blank, with one blank before and after: the form in which names are matched.
std::string normalizeBrand(const std::string& text);

}  // namespace zentrik
