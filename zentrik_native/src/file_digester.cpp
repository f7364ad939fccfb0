/*
 * Adapts the thread-bound helpers to the hashing module's digester interface; the shared object
 * holds no state and looks the helpers up at each call.
 */
#include "file_digester.h"

#include <memory>

#include "suite/hashing.h"
#include "helpers.h"

namespace zentrik {
namespace {

class HelperFileDigester final : public NativeFileDigester {
 public:
  // This can be the call that starts the thread's library search.
  bool loaded() const override { return NativeHelpers::instance() != nullptr; }

  std::optional<std::string> sha256File(const std::string& path) const override {
    const NativeHelpers* helpers = NativeHelpers::instance();
    return helpers ? helpers->sha256File(path) : std::nullopt;
  }
};

}  // namespace

void installNativeFileDigester() {
  setNativeFileDigester(std::make_shared<HelperFileDigester>());
}

}  // namespace zentrik
