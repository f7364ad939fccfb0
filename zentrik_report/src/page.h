// The assembly of one report page: the document head with its style sheet, the header line, the
// warnings, the hero block with the headline score and its tiles, the sections in their fixed
// order and the footer with the note on results sharing.
#pragma once

#include <optional>
#include <string>

#include "cells.h"
#include "json/json.h"
#include "upload_state.h"

namespace zentrik::report {

// The whole page. Throws TypeError when a number that scoring always writes is missing, or when
// "created" is present but not a text.
std::string render(const RenderContext& ctx, const Json& record, const Json& history,
                   bool shareResults, const std::optional<UploadState>& upload);

// The notes at the top of the page; empty when there is nothing to say.
std::string warnings(const RenderContext& ctx, const Json& record,
                     const std::optional<UploadState>& upload);

// The hero section: the headline score, its sub-lines and the tiles.
std::string hero(const RenderContext& ctx, const Json& record, const Json& history);

// The change of the headline score against the last comparable run of the history, in percent.
std::optional<double> delta(const Json& record, const Json& history);

// The footer's note on results sharing and the upload.
std::string sharingNote(const Json& record, bool shareResults,
                        const std::optional<UploadState>& upload);

// The fixed style sheet of every page.
const std::string& styleSheet();

}  // namespace zentrik::report
