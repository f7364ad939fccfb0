// Lets the hashing module hash files through the native helper library where a thread has it.
#pragma once

namespace zentrik {

// Installs, for every later sha256File call of the hashing module, a digester that asks the
// calling thread's NativeHelpers; threads without the helpers hash in the process.
void installNativeFileDigester();

}  // namespace zentrik
