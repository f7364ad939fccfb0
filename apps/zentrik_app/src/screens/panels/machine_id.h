// The shell menu's "Copy Machine ID": the machine ID of the data folder's identity on the
// clipboard as plain text, the empty text when the identity has none. Nothing is shown.
#pragma once

namespace zentrik {

class AppContainer;

void copyMachineId(AppContainer& app);

}  // namespace zentrik
